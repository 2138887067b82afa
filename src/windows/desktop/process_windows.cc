/*
 * Starts child programs on Win32 and finds their executables. Launch resolves the program with
 * FindProgram, builds the child's three standard handles for the chosen Streams mode, limits
 * inheritance to exactly those handles through an attribute list, and calls CreateProcessW. Run
 * drains the collecting pipe, waits and reads the exit code. Start closes its handles and leaves
 * the child running. OpenAppend makes the WinOutputFile that Launch reads back for Streams::kFile.
 */
#include "desktop/process_windows.h"

#include <windows.h>

#include <vector>

#include "desktop/cmdline.h"
#include "desktop/win_windows.h"
#include "desktop/winpath.h"
#include "util/quote.h"

namespace vesk::desktop {
namespace win {

std::optional<std::string> FindProgram(const std::string& file) {
  const std::wstring name = W(file);
  // A program named by its path needs no search path, which may be unset.
  if (winpath::IsPathName(file)) {
    // A missing file and a folder both count as not found, and no full path is built for them.
    const DWORD attrs = GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::nullopt;
    }
    // 32767 characters is the longest path Win32 accepts. A zero return, or one that fills the
    // buffer, means failure, never a truncated path.
    std::wstring full(32767, L'\0');
    const DWORD n =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::nullopt;
    return U(std::wstring_view(full.data(), n));
  }
  // Only the search path: with no path given, the search would look in the current folder (the
  // user's project, which anyone may have filled) before the system's own folders.
  std::wstring path(32767, L'\0');
  const DWORD plen = GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  if (plen == 0 || plen >= path.size()) return std::nullopt;
  path.resize(plen);
  std::wstring buf(MAX_PATH, L'\0');
  // SearchPathW returns the length it copied, or, when buf is too small, the size it needs. A
  // 300-character result against the 260-wide buffer returns 301, so buf grows to 302 and the call
  // repeats; the next return of 300 is below the size and is the answer.
  for (;;) {
    const DWORD n = SearchPathW(path.c_str(), name.c_str(), nullptr, static_cast<DWORD>(buf.size()),
                                buf.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return U(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

}  // namespace win
namespace {

using win::Handle;
using win::W;

class WinOutputFile final : public OutputFile {
 public:
  explicit WinOutputFile(Handle h) : handle(std::move(h)) {}
  Handle handle;
};

// Returns an inheritable duplicate with the same access, because the source (a standard handle or
// an appended file) need not be inheritable. A null, invalid or failed source gives an empty
// Handle.
Handle Inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

// Opens the NUL device as inheritable, so it can serve as any of the child's streams. On failure
// the Handle is not valid and that stream is left out of the inherit list.
Handle OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// "A=B\0C=D\0\0" in UTF-16.
std::wstring EnvBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += W(e);
    block += L'\0';
  }
  // An empty environment still needs two terminators: {} gives "\0\0", while {"A=B"} gives
  // "A=B\0\0".
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct Launched {
  Handle process;
  Handle output;  // read end of the collecting pipe
};

// in, out and err are closed when Launch returns, after the child has its own copies. Only the
// process handle and the pipe's read end leave this function.
Result<Launched> Launch(const Child& child) {
  const auto path = win::FindProgram(child.program);
  if (!path) {
    return Fail(Errorf("exec: {}: executable file not found in %PATH%", Quote(child.program)));
  }

  // The child's three standard handles, inheritable copies owned here until it has started.
  Handle in, out, err, readEnd;
  switch (child.streams) {
    case Streams::kCollect: {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r = nullptr;
      HANDLE w = nullptr;
      if (!CreatePipe(&r, &w, &sa, 0)) return Fail(win::LastError("CreatePipe"));
      readEnd.reset(r);
      SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      out.reset(w);
      // stdout and stderr both write to the pipe through separate handles, so each Handle closes
      // only its own.
      err = Inheritable(w);
      in = OpenNul();
      break;
    }
    case Streams::kDiscard:
      in = OpenNul();
      out = OpenNul();
      err = OpenNul();
      break;
    case Streams::kInherit:
      in = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
      out = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
      err = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
      break;
    case Streams::kFile: {
      auto* file = dynamic_cast<WinOutputFile*>(child.file);
      if (file == nullptr) return Fail(Error("no output file for the child"));
      in = OpenNul();
      out = Inheritable(file->handle.get());
      err = Inheritable(file->handle.get());
      break;
    }
  }

  std::vector<HANDLE> inherit;
  for (const Handle* h : {&in, &out, &err}) {
    if (h->valid()) inherit.push_back(h->get());
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return Fail(win::LastError("InitializeProcThreadAttributeList"));
  }
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListOwner() { DeleteProcThreadAttributeList(l); }
  } owner{list};
  if (!inherit.empty() &&
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(win::LastError("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  if (child.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  // CreateProcessW may write into the command line, so it gets a mutable buffer.
  std::wstring cmdline = W(CommandLine(child.program, child.args));
  std::wstring env;
  DWORD flags = child.flags | EXTENDED_STARTUPINFO_PRESENT;
  // Without env the child gets this process's environment through a null block. The UTF-16 block
  // needs CREATE_UNICODE_ENVIRONMENT.
  if (child.env) {
    env = EnvBlock(*child.env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(W(*path).c_str(), cmdline.data(), nullptr, nullptr, !inherit.empty(), flags,
                      child.env ? env.data() : nullptr, nullptr, &si.StartupInfo, &pi)) {
    return Fail(win::LastError("fork/exec", *path));
  }
  CloseHandle(pi.hThread);
  return Launched{Handle(pi.hProcess), std::move(readEnd)};
}

}  // namespace

Result<Exited> WinProcesses::Run(const Child& child) {
  auto launched = Launch(child);
  if (!launched) return Fail(launched.error());
  Exited done;
  if (launched->output.valid()) {
    char buf[8192];
    DWORD got = 0;
    // The pipe is read to its end before waiting, so a child that fills the pipe cannot block
    // forever. ReadFile fails or returns zero once every write end is closed.
    while (ReadFile(launched->output.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      done.output.append(buf, got);
    }
  }
  if (WaitForSingleObject(launched->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Fail(win::LastError("wait"));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(launched->process.get(), &code)) {
    return Fail(win::LastError("GetExitCodeProcess"));
  }
  done.code = code;
  return done;
}

// The child is not waited for; its process handle and any read end close on return.
Status WinProcesses::Start(const Child& child) {
  auto launched = Launch(child);
  if (!launched) return Fail(launched.error());
  return {};
}

Result<std::unique_ptr<OutputFile>> WinProcesses::OpenAppend(const std::string& path) {
  // FILE_APPEND_DATA puts every write at the end, OPEN_ALWAYS creates a missing file, and other
  // programs may read and write it meanwhile.
  Handle h(CreateFileW(W(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(win::LastError("open", path));
  return std::unique_ptr<OutputFile>(std::make_unique<WinOutputFile>(std::move(h)));
}

}  // namespace vesk::desktop
