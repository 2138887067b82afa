/*
 * Runs KUBE_GENERATE for a VeskFile project. Generate parses the project, adapts it to a Service
 * and computes its manifests. With a registry, BakeAndPush pulls the base image if it is absent,
 * exports it with the COPY folder layered in and the configuration rewritten by EditConfig, and
 * pushes it; the manifests are then computed again so that they name the pushed digest. The YAML
 * documents go to the stream, or to one file in the output directory made as the request's peer.
 */
#include "kube/project.h"

#include "api/export.h"
#include "api/image.h"
#include "api/push.h"
#include "kube/manifests.h"
#include "kube/names.h"
#include "kube/veskfile_adapter.h"
#include "kube/yaml.h"
#include "ui/spinner.h"
#include "util/files.h"
#include "util/jsondecode.h"
#include "veskfile/file.h"

namespace vesk::kube {
namespace {

// The configuration as the project changes it: its Env over the image's, its working directory.
Status EditConfig(std::string& text, const veskfile::File& file) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return Fail(Error("image configuration is not a JSON object"));
  json::Value& config = (*doc)["config"];
  if (!config.is_object()) config = json::Value::object();
  if (!file.Workdir.empty()) config["WorkingDir"] = file.Workdir;
  json::Value env = json::Value::array();
  // Image entries whose key the project also sets are dropped, then the project's entries are
  // appended, so the project wins. For example, image PATH=/bin with project PATH=/usr/bin leaves
  // only PATH=/usr/bin. An entry without "=" has find return npos, so the whole entry is its key.
  if (config.contains("Env") && config["Env"].is_array()) {
    for (const auto& e : config["Env"]) {
      if (!e.is_string()) continue;
      const std::string entry = e.get<std::string>();
      if (!file.Env.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
  }
  for (const auto& [k, v] : file.Env)
    env.push_back(k + "=" + v);
  config["Env"] = std::move(env);
  // Compact output; invalid UTF-8 is replaced rather than making the dump throw.
  text = doc->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return {};
}

Result<std::string> BakeAndPush(Stream& out, const veskfile::File& file, const std::string& name,
                                std::string registry) {
  // Trailing slashes are trimmed, so "reg/" and "reg" both give "reg/name".
  while (registry.ends_with('/'))
    registry.pop_back();
  if (!api::ImageExists(file.Image)) {
    if (auto pulled = ui::WithSpinner(out, "Downloading image " + file.Image,
                                      [&] { return api::PullImage(file.Image); });
        !pulled) {
      return Fail(pulled.error());
    }
  }
  // The repository's last element is the object name, so it holds only lower-case letters, digits
  // and "-".
  const std::string repo = registry + "/" + ObjectName(name);
  std::string digest;
  auto done = ui::WithSpinner(out, "Pushing image " + repo, [&]() -> Status {
    std::vector<api::LayerTree> extra;
    if (!file.CopyFrom.empty()) {
      extra.push_back(
          {.root = file.CopyFrom, .options = {.under = file.Workdir, .root_owned = true}});
    }
    auto image = api::ExportImage(file.Image, extra,
                                  [&](std::string& config) { return EditConfig(config, file); });
    if (!image) return Fail(image.error());
    auto pushed = api::PushExported(*image, repo + ":latest");
    if (!pushed) return Fail(pushed.error());
    digest = pushed->digest;
    return {};
  });
  if (!done) return Fail(done.error());
  // The result references the digest rather than the moving latest tag, so the Deployment runs
  // exactly the pushed content.
  return repo + "@" + digest;
}

}  // namespace

Status Generate(Stream& out, const GenerateRequest& req) {
  if (!req.compose.empty()) {
    return Fail(
        Errorf("kube generate: compose projects ({}) are not read yet; run it in a "
               "VeskFile project",
               req.compose));
  }
  auto file = veskfile::Parse(req.dir);
  if (!file) return Fail(file.error());
  auto service = FromVeskFile(*file, req.dir, file->Image);
  if (!service) return Fail(service.error());
  // Refusals come before anything is built or pushed.
  auto docs = Manifests({*service});
  if (!docs) return Fail(docs.error());
  if (!req.registry.empty()) {
    auto image = BakeAndPush(out, *file, service->name, req.registry);
    if (!image) return Fail(image.error());
    service->image = *image;
    // Computed again so that the Deployment names the pushed image instead of the base image.
    docs = Manifests({*service});
    if (!docs) return Fail(docs.error());
  } else if (!file->CopyFrom.empty()) {
    out.Print(
        "Warning: without -registry the documents name the base image {}, which lacks "
        "the COPY folder\n",
        file->Image);
  }
  std::string yaml;
  for (const auto& d : *docs)
    yaml += ToYaml(d.body);
  if (req.out_dir.empty()) {
    out.Write(yaml);
    return {};
  }
  // One file per project, named after the service's object name.
  const std::string path = req.out_dir + "/" + ObjectName(service->name) + ".yaml";
  if (auto written = system::AsPeer(req.peer,
                                    [&]() -> Status {
                                      if (auto made = files::MkdirAll(req.out_dir); !made)
                                        return made;
                                      return files::WriteAtomic(path, yaml);
                                    });
      !written) {
    return written;
  }
  out.Print("Wrote {}\n", path);
  return {};
}

}  // namespace vesk::kube
