// The shell-like word rules of Dockerfile arguments: quotes, the escape character and the
// variable forms $NAME, ${NAME}, ${NAME:-word}, ${NAME-word}, ${NAME:+word}, ${NAME+word}. Single
// quotes keep everything, double quotes keep spaces but expand; the escape character keeps the
// next character as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vesk::build {

/// The value of a variable, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

/// One word with its quotes and escapes removed and its variables expanded.
Result<std::string> ExpandWord(std::string_view text, const Lookup& vars, char escape);
/// The words of the text (split at unquoted white space), each expanded.
Result<std::vector<std::string>> ExpandWords(std::string_view text, const Lookup& vars,
                                             char escape);
/// The words of the text with their quotes kept, as ENV and LABEL split them before expanding.
std::vector<std::string> SplitWords(std::string_view text, char escape);

/// The KEY=VALUE pairs of ENV, LABEL and ARG (values expanded); the old form `ENV KEY value with
/// spaces` is read when the first word has no "=" and `legacy` allows it.
Result<std::vector<std::pair<std::string, std::string>>> KeyValues(std::string_view text,
                                                                   const Lookup& vars, char escape,
                                                                   bool legacy);

}  // namespace vesk::build
