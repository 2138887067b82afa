// `vesk build`: an image of the store made from a Dockerfile and a context directory, step by
// step. Each stage's tree starts as a copy of its base (an image of the store, an earlier stage
// or nothing for scratch) in the build's own directory under /var/lib/vesk/build/work; RUN runs
// in a container of this runtime over that tree, COPY and ADD write into it, the other
// instructions change the stage's configuration. The target stage's tree is then published as
// an import publishes: under the image's pull lock, renamed into place whole, so a failed build
// leaves nothing in the store; its configuration goes to configs/ (config.h) and into the
// image's start script. The work directory is removed however the build ends.
//
// BUILD, the request: the client sends the Dockerfile and the context as frames after the
// daemon's kContextReady line (util/frame.h); the reply is then the usual text stream.
//
// Files: dockerfile.h and words.h (the reader, pure), ignore.h and context.h (the client's side,
// library vesk_build_context), executor.cc (stages, steps, the cache between them), copy.h,
// steps.h (RUN in run.cc, whose changes apply.h applies; Publish in publish.cc), cache.h,
// config.h, serve.cc (the request). Nothing here is held between builds but the files under
// /var/lib/vesk/build: cache/, configs/, and work/ and contexts/ of the builds running.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::build {

struct Options {
  std::string name;             // the image to make
  std::string context;          // a directory of the daemon's file system
  std::string dockerfile;       // its path, relative to the context or absolute; empty: Dockerfile
                                // (or Containerfile) in the context
  std::string dockerfile_text;  // used instead of reading dockerfile when not empty
  std::vector<std::pair<std::string, std::string>> args;  // -arg KEY=VALUE
  std::string target;                                     // a stage name; empty: the last
  bool no_cache = false;
};

/// Builds the image; each step's line, its output and the result go to progress.
Status Build(const Options& options, Stream& progress);

/// What a BUILD request carries besides its context.
struct Request {
  std::string name;
  std::vector<std::string> args;  // "KEY=VALUE"
  std::string target;
  bool no_cache = false;
  bool prune = false;
};

/// The BUILD request: receives the Dockerfile and the context from the stream's connection,
/// then builds. With prune, empties the step cache instead.
Status Serve(Stream& out, const Request& request);

/// Before `vesk up` of the project in dir: the image of its VeskFile built from its BUILD
/// directory, when it names one. A VeskFile that cannot be read is left for the start to report.
Status BuildProject(const std::string& dir, Stream& progress);

/// At the daemon's start: what builds of an earlier run left (their overlays detached, their
/// work and context directories removed). The step cache and the kept configurations stay.
void CleanLeftovers();

/// The image name rule of the store's other ways in (letters, digits, '.', '_', '-').
Status CheckImageName(const std::string& name);

}  // namespace vesk::build
