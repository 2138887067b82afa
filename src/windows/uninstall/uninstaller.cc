/*
 * Removes the installation in two runs. The installed program, on beginRemove, copies its own file
 * to the temporary folder under kCopyName, starts that copy with "--run", the folder and the
 * language, and closes. The copy, recognized by its file name, runs desktop::Uninstall on a
 * detached thread and reports onDone to the page through the window thread. selfDeleteCommand
 * builds the cmd.exe line that deletes the copy afterwards.
 */
#include "uninstall/uninstaller.h"

#include <cstddef>
#include <thread>

#include "brand/brand.h"
#include "desktop/cmdline.h"
#include "desktop/lang.h"
#include "desktop/settings.h"
#include "desktop/text.h"
#include "desktop/uninstall.h"
#include "desktop/winpath.h"
#include "webview/bind.h"

extern const unsigned char vesk_uninstall_page[];
extern const std::size_t vesk_uninstall_page_size;

namespace vesk::uninstall {

Args parseArgs(desktop::Host& host, const std::vector<std::string>& args, const std::string& exe) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--run") {
      out.run = true;
    } else if (args[i] == "--dir" && i + 1 < args.size()) {
      out.dir = args[++i];
    } else if (args[i] == "--lang" && i + 1 < args.size()) {
      out.lang = args[++i];
    }
  }
  // The language comes from the flag, else from the settings, and is normalized either way.
  if (out.lang.empty()) out.lang = desktop::LoadSettings(host).Lang;
  out.lang = desktop::NormalizeLang(out.lang);
  // The folder defaults to the program's own folder: "C:\Users\x\Vesk\VeskUninstall.exe" gives
  // "C:\Users\x\Vesk".
  if (out.dir.empty()) out.dir = desktop::winpath::Dir(exe);
  return out;
}

bool launchedCopy(std::string_view exe) {
  // Only the file name is compared, ignoring case; a copy renamed to anything else runs as the
  // installed program.
  const auto slash = exe.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return desktop::ToLower(name) == desktop::ToLower(kCopyName);
}

SelfDelete selfDeleteCommand(std::string_view systemDir, std::string_view path) {
  std::string bare;
  // Quotes are removed because the path is placed between quotes below, where an inner quote would
  // end it early.
  for (const char c : path)
    if (c != '"') bare.push_back(c);
  SelfDelete out;
  out.program = desktop::winpath::Join(systemDir, "cmd.exe");
  out.workDir = std::string(systemDir);
  // Handed to cmd.exe as is: its own parser, not the argument rules, reads what follows /c.
  out.commandLine =
      desktop::QuoteArg(out.program) + " /c ping 127.0.0.1 -n 2 >nul & del /f /q \"" + bare + "\"";
  return out;
}

std::string startScript(bool run, std::string_view lang) {
  const std::string set = "window.__lang = " + webview::ToJSONText(std::string(lang)) + ";";
  // The run flag is set only for the copy's removal run; the language is always set.
  return run ? "window.__run = true; " + set : set;
}

std::string windowTitle(std::string_view lang) {
  return desktop::say(lang, "Удалить Vesk", "Uninstall Vesk", "Vesk deinstallieren",
                      "Видалити Vesk");
}

std::string_view PageHTML() {
  return {reinterpret_cast<const char*>(vesk_uninstall_page), vesk_uninstall_page_size};
}

Status relaunchCopy(desktop::Host& host, const std::string& exe, const std::string& dir,
                    const std::string& lang) {
  auto program = host.files.ReadFile(exe);
  if (!program) return Fail(program.error());
  const std::string copy = desktop::winpath::Join(host.env.TempDir(), kCopyName);
  if (auto wrote = host.files.WriteFile(copy, *program); !wrote) return wrote;
  desktop::Child child;
  child.program = copy;
  // The copy gets the same folder and language, so the installed program's parseArgs defaults
  // carry over.
  child.args = {"--run", "--dir", dir, "--lang", lang};
  child.streams = desktop::Streams::kDiscard;
  if (auto started = host.processes.Start(child); !started) {
    (void)host.files.Remove(copy);  // nothing would ever delete a copy that never ran
    return started;
  }
  return {};
}

namespace {

void Done(webview::WebView& w, const std::string& error, bool kept) {
  w.Eval("onDone(" + webview::ToJSONText(error) + ", " + (kept ? "true" : "false") + ")");
}

}  // namespace

Status runWindow(Platform& platform, desktop::Host& host, const Args& args,
                 const std::string& exe) {
  const std::string data = desktop::winpath::Join(host.env.TempDir(), "vesk-uninstall-webview");
  IgnoreError(host.files.MkdirAll(data), "the web view reports a folder it cannot use");
  std::shared_ptr<webview::WebView> w = platform.CreateView({.dataDir = data,
                                                             .title = windowTitle(args.lang),
                                                             .width = 640,
                                                             .height = 460,
                                                             .center = true,
                                                             .focus = true,
                                                             .devTools = false});
  if (!w) return Fail(Error("no window"));
  platform.SetWindowIcon(w->Window());
  const bool copy = launchedCopy(exe);
  // Bindings hold the window weakly: it owns them.
  std::weak_ptr<webview::WebView> weak = w;
  webview::WebView* view = w.get();
  // host, args and exe are captured by reference. The bindings run inside w->Run() below, before
  // runWindow returns.
  webview::Bind(*w, "beginRemove", [&host, &args, &exe, copy, weak, view] {
    if (copy) {
      // The task keeps the window object alive until it has dispatched; the page is reached only
      // on the window thread, which runs dispatched work only while the loop runs.
      std::thread([&host, dir = args.dir, keep = weak.lock(), view] {
        auto [report, status] = desktop::Uninstall(host, dir);
        const std::string error = status ? std::string() : status.error().message();
        // kept reports that the removal left a distribution in place.
        const bool kept = !report.DistroKept.empty();
        keep->Dispatch([view, error, kept] { Done(*view, error, kept); });
      }).detach();
      return;
    }
    // In the installed program the page gets the start error with kept false and the window stays
    // open.
    if (auto started = relaunchCopy(host, exe, args.dir, args.lang); !started) {
      Done(*view, started.error().message(), false);
      return;
    }
    // The copy now runs the removal, so this window closes.
    view->Terminate();
  });
  webview::Bind(*w, "finish", [view] { view->Terminate(); });
  // The start script is registered before the page is set, so __run and __lang are already defined
  // when the page loads.
  w->Init(startScript(args.run, args.lang));
  w->SetHTML(withLogo(PageHTML()));
  w->Run();
  w->Destroy();
  return {};
}

}  // namespace vesk::uninstall
