/*
 * Turns a Probe into a Plan. decide adds blockers and notes in a fixed order (virtualization and
 * reboot, free space, subsystem, other distributions, the "Vesk" distribution, a foreign command)
 * and sets Kind, Download and NeedAdmin along the way. Any blocker then overrides all three at the
 * end. CheckFor wraps this for the wizard, and EncodeCheck writes its reply as JSON.
 */
#include "desktop/plan.h"

#include <optional>

#include "desktop/lang.h"
#include "desktop/plan_messages.h"
#include "desktop/text.h"
#include "desktop/wsl.h"
#include "util/gojson.h"

namespace vesk::desktop {
namespace {

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string Plan::Text() const {
  std::string out;
  for (const auto* list : {&Blockers, &Notes}) {
    for (const auto& line : *list) {
      out += "• ";
      out += line;
      out += "\r\n\r\n";
    }
  }
  return out;
}

Plan decide(const Probe& probe, std::string_view language) {
  using namespace plantext;
  const std::string lang = NormalizeLang(language);
  Plan plan;

  if (probe.VirtualizationDisabled) plan.Blockers.push_back(Pick(kVirtualizationOff, lang));
  if (probe.NeedsReboot) plan.Blockers.push_back(Pick(kRestartPending, lang));

  // Free space exactly at RequiredFree counts as enough. An unknown amount is only a note and
  // never blocks.
  if (!probe.FreeKnown) {
    plan.Notes.push_back(Pick(kFreeUnknown, lang));
  } else if (probe.FreeBytes >= RequiredFree) {
    plan.Notes.push_back(Pick(kFreeEnough, lang, formatBytes(probe.FreeBytes, lang)));
  } else {
    plan.Blockers.push_back(Pick(kFreeTooLittle, lang, formatBytes(probe.FreeBytes, lang)));
  }

  if (probe.WSLExe && probe.WSLReady) {
    plan.Notes.push_back(Pick(kSubsystemReady, lang));
  } else {
    plan.Notes.push_back(Pick(kSubsystemNotReady, lang));
    plan.NeedAdmin = true;
  }

  std::optional<Distro> vesk;
  std::vector<std::string> others;
  for (const auto& d : probe.Distros) {
    // Names compare without letter case, so "vesk" is taken as the distribution; with several
    // matches the last one listed wins.
    if (ToLower(d.Name) == ToLower(kDistroName)) {
      vesk = d;
    } else {
      others.push_back(d.Name);
    }
  }
  if (!others.empty()) {
    plan.Notes.push_back(Pick(kOtherDistros, lang, JoinWith(others, ", ")));
  } else if (probe.WSLReady) {
    plan.Notes.push_back(Pick(kNoOtherDistros, lang));
  }

  if (!vesk) {
    plan.Notes.push_back(Pick(kNoDistro, lang));
    plan.Kind = KindInstall;
    plan.Download = true;
  } else if (!probe.Marker) {
    plan.Blockers.push_back(Pick(kForeignDistro, lang));
  } else {
    plan.Kind = KindRepair;
    if (vesk->Version == 1) {
      plan.Notes.push_back(Pick(kWSL1, lang));
    } else if (probe.MissingCmds.empty() && probe.HasCLI && probe.HasDaemon) {
      plan.Notes.push_back(Pick(kReadyDistro, lang));
      plan.Kind = KindReady;
    } else {
      std::vector<std::string> missing;
      if (!probe.HasCLI || !probe.HasDaemon) missing.push_back(Pick(kWhatPrograms, lang));
      if (!probe.MissingCmds.empty()) {
        missing.push_back(Pick(kWhatCommands, lang) + JoinWith(probe.MissingCmds, ", "));
      }
      plan.Notes.push_back(Pick(kSomethingMissing, lang, JoinWith(missing, "; ")));
    }
  }

  if (!probe.ForeignVesk.empty()) {
    plan.Notes.push_back(Pick(kForeignCommand, lang, probe.ForeignVesk));
  }

  // Any blocker, the foreign distribution or too little space included, gives KindBlock and clears
  // the actions set above, so a blocked plan never downloads or asks for elevation.
  if (!plan.Blockers.empty()) {
    plan.Kind = KindBlock;
    plan.Download = false;
    plan.NeedAdmin = false;
  }
  return plan;
}

Plan DecideFor(const Probe& probe, std::string_view lang) {
  return decide(probe, lang);
}

Plan Decide(const Probe& probe) {
  return decide(probe, "ru");
}

// A failed probe becomes a blocking reply whose text is the error message.
checkJSON CheckFor(const Result<Probe>& probe, std::string_view lang) {
  if (!probe) return {probe.error().message(), true};
  const Plan plan = DecideFor(*probe, lang);
  return {plan.Text(), plan.Kind == KindBlock};
}

std::string EncodeCheck(const checkJSON& reply) {
  json::Writer w(false);
  w.BeginObject().Key("text").String(reply.Text).Key("block").Bool(reply.Block).EndObject();
  return w.Take();
}

}  // namespace vesk::desktop
