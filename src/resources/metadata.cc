/*
 * Reads an image's meta.json into ImageMetadata, decoding only the "default_user" and "groups"
 * fields through one callback per field, each writing into the same meta. A missing, unreadable or
 * non-regular file gives empty metadata with success. Only text that fails to parse or decode is
 * an error, and its message is prefixed with "failed to parse meta.json".
 */
#include "resources/metadata.h"

#include <sys/stat.h>

#include "rootfs/join.h"
#include "util/files.h"
#include "util/jsondecode.h"

namespace vesk::resources {

Result<ImageMetadata> LoadImageMetadata(const std::string& imagePath) {
  // The file is the image's: its links resolve inside the image, never on the host, and only a
  // regular file is read (a device or FIFO could keep the daemon reading forever).
  const auto path = rootfs::Join(imagePath, "/meta.json");
  struct stat st {};
  // Any failure here, including a Join that fails, counts as no metadata rather than an error.
  if (!path || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageMetadata{};
  auto text = files::Read(*path);
  if (!text) return ImageMetadata{};
  auto fail = [](const Error& e) {
    return Fail(Errorf("failed to parse meta.json: {}", e.message()));
  };
  auto value = json::Parse(*text);
  if (!value) return fail(value.error());

  ImageMetadata meta;
  // A null default_user clears it. Otherwise the object is decoded into a temporary, so a partly
  // decoded user never reaches meta.
  const json::Field user{
      "default_user", [&meta](const json::Value& v) {
        if (v.is_null()) {
          meta.DefaultUser.reset();
          return true;
        }
        User u;
        if (!json::DecodeObject(
                v, {json::Str("Name", u.Name), json::Int("UID", u.UID), json::Int("GID", u.GID),
                    json::Str("Home", u.Home), json::Str("Shell", u.Shell),
                    json::Str("Password", u.Password)})) {
          return false;
        }
        meta.DefaultUser = std::move(u);
        return true;
      }};
  const json::Field groups{
      "groups", [&meta](const json::Value& v) {
        if (v.is_null()) {
          meta.Groups.clear();
          return true;
        }
        if (!v.is_array()) return false;
        // The groups are decoded into a fresh vector that replaces Groups only when every element
        // decodes. A value that is neither null nor an array fails.
        std::vector<Group> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (!json::DecodeObject(v[i],
                                  {json::Str("Name", out[i].Name), json::Int("GID", out[i].GID),
                                   json::StrList("Users", out[i].Users)})) {
            return false;
          }
        }
        meta.Groups = std::move(out);
        return true;
      }};
  // Each callback runs as DecodeObject meets its field, and meta is returned only when the whole
  // object decodes.
  if (auto d = json::DecodeObject(*value, {user, groups}); !d) return fail(d.error());
  return meta;
}

}  // namespace vesk::resources
