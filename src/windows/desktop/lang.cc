/*
 * Picks interface texts by language code and formats byte counts for display. say goes through
 * NormalizeLang, so an unknown or empty code gives the Russian text.
 */
#include "desktop/lang.h"

#include <fmt/format.h>

namespace vesk::desktop {

std::string NormalizeLang(std::string_view lang) {
  if (lang == "en" || lang == "de" || lang == "uk") return std::string(lang);
  return "ru";
}

std::string say(std::string_view lang, std::string_view ru, std::string_view en,
                std::string_view de, std::string_view uk) {
  const std::string code = NormalizeLang(lang);
  if (code == "en") return std::string(en);
  if (code == "de") return std::string(de);
  if (code == "uk") return std::string(uk);
  return std::string(ru);
}

// Only the exact codes "en" and "de" get Latin unit letters; anything else gets Cyrillic ones.
// Below one gibibyte the count is truncated mebibytes, so 1572864 bytes gives "1 МБ", while
// 1610612736 bytes gives "1.5 GB" in English.
std::string formatBytes(std::uint64_t bytes, std::string_view lang) {
  const bool latin = lang == "en" || lang == "de";
  const std::string_view gb = latin ? "GB" : "ГБ";
  const std::string_view mb = latin ? "MB" : "МБ";
  constexpr std::uint64_t kGiB = 1073741824;
  if (bytes < kGiB) return fmt::format("{} {}", bytes / 1048576, mb);
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(kGiB), gb);
}

std::string FormatBytes(std::uint64_t bytes) {
  return formatBytes(bytes, "ru");
}

}  // namespace vesk::desktop
