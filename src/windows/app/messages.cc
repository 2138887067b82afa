/*
 * Supplies the app's fixed texts for the user; each function hands desktop::say the requested
 * language code and the same sentence in Russian, English, German and Ukrainian, in that argument
 * order.
 */
#include "app/messages.h"

#include "desktop/lang.h"

namespace vesk::app {

using desktop::say;

// Shown by Main when another instance holds the single-instance mutex; Main then returns 0, so the
// text sends the user to the running copy's tray icon.
std::string AlreadyRunningText(std::string_view lang) {
  return say(lang, "Приложение Vesk уже запущено. Откройте его по значку у часов.",
             "Vesk is already running. Open it from the tray icon.",
             "Vesk läuft schon. Öffne es über das Symbol neben der Uhr.",
             "Програму Vesk уже запущено. Відкрий її через значок біля годинника.");
}

// Shown when the distribution is not ready; Main returns 1 before any window exists.
std::string NotInstalledText(std::string_view lang) {
  return say(lang, "Vesk ещё не установлен. Откройте программу установки VeskSetup.",
             "Vesk is not installed. Open VeskSetup.",
             "Vesk ist nicht installiert. Öffne VeskSetup.",
             "Vesk ще не встановлено. Відкрий VeskSetup.");
}

std::string NoWebViewText(std::string_view lang) {
  return say(lang, "Не найден WebView2, он нужен для окна Vesk.",
             "WebView2 is missing. Vesk needs it to draw the window.",
             "WebView2 fehlt. Vesk braucht es für das Fenster.",
             "Не знайдено WebView2, він потрібен для вікна Vesk.");
}

std::string EmptyLogText(std::string_view lang) {
  return say(lang, "Журнал пуст.", "The log is empty.", "Das Protokoll ist leer.",
             "Журнал порожній.");
}

std::string NoUninstallerText(std::string_view lang) {
  return say(lang, "Рядом с программой нет VeskUninstall.exe.",
             "VeskUninstall.exe is not next to the program.",
             "VeskUninstall.exe liegt nicht neben dem Programm.",
             "Поруч із програмою немає VeskUninstall.exe.");
}

}  // namespace vesk::app
