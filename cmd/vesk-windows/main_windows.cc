// vesk.exe: the Windows console bridge to the Linux client inside the distribution.
int wmain(int, wchar_t**) {
  return 0;
}
