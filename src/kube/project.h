// KUBE_GENERATE: the Kubernetes documents of the project in a directory. With a registry
// prefix, the project's image is baked first (its base image's tree, the COPY folder on top at
// the working directory, owned by root, the configuration's Env and WorkingDir as the project
// sets them), pushed as PREFIX/NAME:latest and referenced by its digest; without one, the
// documents name the base image and the COPY folder stays behind.
#pragma once

#include <string>

#include "system/peer.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::kube {

struct GenerateRequest {
  std::string dir;       // the project directory
  std::string compose;   // a compose file: not read yet
  std::string registry;  // "host[:port]/path", may be empty
  std::string out_dir;   // empty: the documents go to the stream
  system::Peer peer{};   // out_dir and its files are made as this user
};

Status Generate(Stream& out, const GenerateRequest& req);

}  // namespace vesk::kube
