// A VeskFile project as a service description. The image is given by the caller: the
// project's base image, or the image baked from it and pushed.
#pragma once

#include <string>

#include "kube/service.h"
#include "util/error.h"
#include "veskfile/file.h"

namespace vesk::kube {

/// dir: the project directory, whose last element names a project without NAME.
Result<Service> FromVeskFile(const veskfile::File& file, const std::string& dir,
                             const std::string& image);

}  // namespace vesk::kube
