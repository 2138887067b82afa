// The texts of the install plan, by label, in the four languages.
#pragma once

#include <string>
#include <string_view>

namespace vesk::desktop::plantext {

struct Message {
  std::string_view ru, en, de, uk;
};

/// The text in the language (normalised), with "%s" replaced by value.
std::string Pick(const Message& m, std::string_view lang, std::string_view value = {});

extern const Message kVirtualizationOff;
extern const Message kRestartPending;
extern const Message kFreeEnough;
extern const Message kFreeTooLittle;
extern const Message kFreeUnknown;
extern const Message kSubsystemReady;
extern const Message kSubsystemNotReady;
extern const Message kOtherDistros;
extern const Message kNoOtherDistros;
extern const Message kWSL1;
extern const Message kReadyDistro;
extern const Message kWhatPrograms;
extern const Message kWhatCommands;
extern const Message kSomethingMissing;
extern const Message kForeignDistro;
extern const Message kNoDistro;
extern const Message kForeignCommand;

}  // namespace vesk::desktop::plantext
