// The Dockerfile reader of `vesk build`: pure, it reads only the text it is given. It turns the
// file into instructions with their flags and the raw text of their arguments; variables are left
// for the builder, which knows their values step by step (words.h expands them). Parser
// directives (`# escape=`, `# syntax=` ignored) are read only above the first other line, a line
// ending in the escape character goes on in the next, and comment lines inside a continued
// instruction are dropped as the common tools drop them. What the builder cannot do (ONBUILD,
// RUN --mount, heredocs) is refused here, with the line it starts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::build {

struct Instruction {
  std::string name;                // upper case: FROM, RUN, COPY, ...
  std::vector<std::string> flags;  // leading --name=value words, without the dashes
  std::string args;                // the rest of the text, continuations joined
  /// The JSON list of the exec form (RUN, CMD, ENTRYPOINT, SHELL, COPY, ADD, VOLUME,
  /// HEALTHCHECK CMD); unset for the shell form.
  std::optional<std::vector<std::string>> exec;
  int line = 0;  // where the instruction starts, from 1
};

struct Dockerfile {
  char escape = '\\';
  std::vector<Instruction> instructions;
};

/// Reads a Dockerfile; an error names the line ("line 4: unknown instruction \"FOOBAR\"").
Result<Dockerfile> ParseDockerfile(std::string_view text);

/// The value of a flag of the instruction ("from" of --from=builder), if it has it.
std::optional<std::string> Flag(const Instruction& ins, std::string_view name);

}  // namespace vesk::build
