// The four interface languages and the texts that depend on them. Russian is the default: any
// code other than "en", "de" or "uk" means "ru".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::desktop {

/// "en", "de" or "uk" when the code is exactly that, else "ru".
std::string NormalizeLang(std::string_view lang);
/// The text for the language, by NormalizeLang.
std::string say(std::string_view lang, std::string_view ru, std::string_view en,
                std::string_view de, std::string_view uk);
/// "512 МБ", "1.5 GB": whole mebibytes below one gibibyte, else gibibytes with one decimal.
std::string formatBytes(std::uint64_t bytes, std::string_view lang);
/// formatBytes in Russian.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace vesk::desktop
