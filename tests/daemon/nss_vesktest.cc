// A name service module standing in for a directory service (LDAP, sssd): it knows one group,
// "vesk" with ID 4343, that no /etc/group holds. Tests load it by naming "vesktest" in a
// bind-mounted nsswitch.conf and putting this library on the daemon's library path.
#include <grp.h>
#include <nss.h>

#include <cerrno>
#include <cstring>

extern "C" enum nss_status _nss_vesktest_getgrnam_r(const char* name, struct group* result,
                                                    char* buffer, size_t buflen, int* errnop) {
  if (std::strcmp(name, "vesk") != 0) return NSS_STATUS_NOTFOUND;
  constexpr char kName[] = "vesk";
  constexpr char kPassword[] = "x";
  if (buflen < sizeof kName + sizeof kPassword + sizeof(char*)) {
    *errnop = ERANGE;
    return NSS_STATUS_TRYAGAIN;
  }
  // The member list first, where the buffer is aligned for pointers.
  auto** members = reinterpret_cast<char**>(buffer);
  members[0] = nullptr;
  char* text = buffer + sizeof(char*);
  std::memcpy(text, kName, sizeof kName);
  std::memcpy(text + sizeof kName, kPassword, sizeof kPassword);
  result->gr_name = text;
  result->gr_passwd = text + sizeof kName;
  result->gr_gid = 4343;
  result->gr_mem = members;
  return NSS_STATUS_SUCCESS;
}
