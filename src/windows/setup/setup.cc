/*
 * Stateless helpers for the setup program: argument parsing, loading the payload through a
 * caller-supplied lookup, the default folder, the elevated restart's parameters, the
 * automatic-mode script, the localized titles and the embedded page.
 */
#include "setup/setup.h"

#include <cstddef>

#include "desktop/cmdline.h"
#include "desktop/lang.h"
#include "desktop/settings.h"
#include "webview/bind.h"

extern const unsigned char vesk_setup_page[];
extern const std::size_t vesk_setup_page_size;

namespace vesk::setup {

Args parseArgs(const std::vector<std::string>& args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--install") {
      out.install = true;
    } else if (args[i] == "--dir" && i + 1 < args.size()) {
      out.dir = args[++i];
    } else if (args[i] == "--lang" && i + 1 < args.size()) {
      out.lang = args[++i];
    }
  }
  return out;
}

Result<desktop::Files> loadEmbedded(
    const std::function<std::optional<std::string>(std::string_view name)>& find) {
  desktop::Files f;
  // Field i receives kAssets[i], so this order must match kAssets; for example "assets/vesk-linux"
  // goes to LinuxCLI.
  std::string* fields[] = {&f.WindowsCLI,  &f.WindowsApp, &f.LinuxCLI,
                           &f.LinuxDaemon, &f.Bootstrap,  &f.Uninstall};
  for (std::size_t i = 0; i < std::size(kAssets); ++i) {
    auto data = find(kAssets[i]);
    // The first missing name ends the load, and the partly filled payload is discarded.
    if (!data) return Fail(Errorf("в установщике нет файла {}", kAssets[i]));
    *fields[i] = std::move(*data);
  }
  return f;
}

std::string defaultInstallDir(desktop::Host& host) {
  return desktop::appDir(host);
}

std::string relaunchParams(std::string_view dir, std::string_view lang) {
  // The flag words are fixed and need no quoting; only the two values go through QuoteArg.
  return "--install --dir " + desktop::QuoteArg(dir) + " --lang " + desktop::QuoteArg(lang);
}

std::string autoScript(std::string_view dir, std::string_view lang) {
  // JSON text makes a folder such as C:\Vesk, with its backslashes or quotes, a valid script
  // string literal.
  return "window.__autoDir = " + webview::ToJSONText(std::string(dir)) +
         "; window.__autoLang = " + webview::ToJSONText(std::string(lang)) + ";";
}

std::string browseTitle(std::string_view lang) {
  return desktop::say(lang, "Куда установить Vesk", "Where to install Vesk",
                      "Wohin Vesk installieren", "Куди встановити Vesk");
}

std::string windowTitle(std::string_view lang) {
  return desktop::say(lang, "Установка Vesk", "Vesk Setup", "Vesk Installation",
                      "Встановлення Vesk");
}

std::string_view PageHTML() {
  // The view spans exactly vesk_setup_page_size bytes, so the page needs no terminating NUL.
  return {reinterpret_cast<const char*>(vesk_setup_page), vesk_setup_page_size};
}

}  // namespace vesk::setup
