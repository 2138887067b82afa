// The app's own texts in the four languages: start-up refusals, the empty log and the missing
// uninstaller. Any language other than "en", "de" or "uk" reads Russian.
#pragma once

#include <string>
#include <string_view>

namespace vesk::app {

std::string AlreadyRunningText(std::string_view lang);
std::string NotInstalledText(std::string_view lang);
std::string NoWebViewText(std::string_view lang);
std::string EmptyLogText(std::string_view lang);
std::string NoUninstallerText(std::string_view lang);

/// Title of the folder dialog of the Create button.
inline constexpr std::string_view kBrowseTitle = "Папка с VeskFile";

}  // namespace vesk::app
