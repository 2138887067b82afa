/*
 * Exposes the page bytes linked in at build time as a view, sized explicitly and not copied.
 */
#include <cstddef>
#include <string_view>

#include "app/main.h"

extern const unsigned char vesk_app_page[];
extern const std::size_t vesk_app_page_size;

namespace vesk::app {

std::string_view PageHTML() {
  return {reinterpret_cast<const char*>(vesk_app_page), vesk_app_page_size};
}

}  // namespace vesk::app
