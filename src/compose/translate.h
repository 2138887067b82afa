// How a service becomes a container: the same in-memory VeskFile record a project directory
// gives (veskfile/file.h), so the daemon's one start path runs it. What that record cannot carry
// yet is refused by name ("services.web.extra_hosts: not supported yet") before anything starts.
// A service's `build` is made by the client (as `vesk build` makes it) before its start, under
// ServiceImage's name; the service file names that image and so stays the same when a rebuild
// comes from the cache.
//
// Names on the host: containers `<project>-<service>-1` (or container_name); networks and
// volumes `<project>_<name>`. A network name must fit the network-name rule (a letter first, at
// most 15 characters); where `<project>_<name>` does not, the bridge takes a short name derived
// from the full one ("c" and 14 hex digits of its SHA-256), and the pair is kept in the service
// file so that the full name is never lost.
//
// The service file: the record written as JSON, which the daemon keeps as
// /var/lib/vesk/compose/<project>/<service>/service.json, the "project directory" of the
// service's container; a RESTART or a restart policy reads it again as UP reads a VeskFile.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "compose/model.h"
#include "util/error.h"
#include "veskfile/file.h"

namespace vesk::compose {

inline constexpr const char* kComposeDir = "/var/lib/vesk/compose";
inline constexpr const char* kServiceFile = "service.json";

/// Where the daemon keeps a service's file: the container's project directory.
inline std::string ServiceDir(const std::string& project, const std::string& service) {
  return std::string(kComposeDir) + "/" + project + "/" + service;
}

/// The name the bridge of a network with this full name takes.
std::string BridgeName(const std::string& full);
/// The store name an image reference is kept under ("postgres:16" -> "postgres-16"); a name
/// that already is a store name is kept.
std::string StoreName(const std::string& reference);
std::string ContainerName(const Project& p, const Service& s);
/// The store image a service runs: its image's store name, or for a service that only builds,
/// `<project>-<service>` as the common tools name the result.
std::string ServiceImage(const Project& p, const Service& s);

/// Everything in the project the start path cannot do yet, each as "PATH: not supported yet".
std::vector<std::string> NotYetSupported(const Project& p);

struct Translated {
  veskfile::File file;
  std::string network;  // the full name of the service's network
};

Result<Translated> Translate(const Project& p, const Service& s);

/// Two services of the start that would publish the same host port, each clash as one line;
/// found before the first service starts rather than at the second's. (Two services with one
/// container name are refused when the project is checked.)
std::vector<std::string> Clashes(const std::vector<std::pair<std::string, Translated>>& services);

/// The service file's text, and the record read back from it.
std::string EncodeServiceFile(const Translated& t);
Result<veskfile::File> DecodeServiceFile(std::string_view text);

}  // namespace vesk::compose
