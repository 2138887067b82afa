// The steps of a build, stage by stage, with the cache between them. A stage's tree is made only
// when a step needs it: after cache hits it is the last hit's kept tree, linked in once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "api/beneath.h"
#include "api/http.h"
#include "api/image.h"
#include "api/settings.h"
#include "build/build.h"
#include "build/cache.h"
#include "build/copy.h"
#include "build/dockerfile.h"
#include "build/steps.h"
#include "build/words.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"
#include "util/path.h"
#include "util/quote.h"
#include "veskfile/file.h"

namespace vesk::build {
namespace {

// One stage of the build. Its tree is made only on demand: until then kept names the tree (a cache
// hit's, an earlier stage's or the base image's store directory) that Make links in.
struct Stage {
  std::string name;  // AS name, lower case; empty when it has none
  std::string tree;  // where its tree is made
  // False after any cache hit, so the next step that needs files links in the hit's tree again.
  bool made = false;
  std::string kept;  // a cache entry's tree standing for it while it is not made
  Config config;
  std::map<std::string, std::string> args;  // declared ARGs and their values
  // The cache key of the stage's last step; each step's key is StepKey of this key and the step's
  // text, so a change to any step changes every later key.
  std::string key;
};

// Lower-cases byte by byte through unsigned char, so stage names and targets compare without
// regard to case.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The progress text of a step: COPY with flags {"chown=1:1"} and args "a /b" shows "COPY
// --chown=1:1 a /b".
std::string Shown(const Instruction& ins) {
  std::string out = ins.name;
  for (const auto& f : ins.flags)
    out += " --" + f;
  if (!ins.args.empty()) out += " " + ins.args;
  return out;
}

// Joins with single spaces; an empty list gives "". Used to build step texts that go into cache
// keys.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

class Builder {
 public:
  Builder(const Options& options, Stream& out, std::string work)
      : options_(options), out_(out), work_(std::move(work)) {
    // The values given for the build override any ARG default, in Arg.
    for (const auto& [k, v] : options.args)
      given_[k] = v;
  }
  // Releases every cache entry a hit held, whether Run succeeded or failed, once no tree can still
  // be linked from them.
  ~Builder() {
    for (const auto& key : held_)
      ReleaseStep(key);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Status Run(const Dockerfile& file) {
    escape_ = file.escape;
    // The stages to build: up to the target.
    std::vector<std::vector<const Instruction*>> stages;
    std::vector<const Instruction*> global;
    for (const auto& ins : file.instructions) {
      // Each FROM opens a new stage; anything before the first one goes to global, which
      // ParseDockerfile allows only for ARG.
      if (ins.name == "FROM") stages.emplace_back();
      (stages.empty() ? global : stages.back()).push_back(&ins);
    }
    // A file from ParseDockerfile has at least one FROM, so stages is not empty here.
    std::size_t last = stages.size() - 1;
    if (!options_.target.empty()) {
      bool found = false;
      for (std::size_t i = 0; i < stages.size() && !found; ++i) {
        // The target is matched against "FROM image AS name" by its raw third word,
        // case-insensitively; the first such stage wins.
        const auto words = SplitWords(stages[i][0]->args, escape_);
        if (words.size() == 3 && Lower(words[2]) == Lower(options_.target)) {
          last = i;
          found = true;
        }
      }
      if (!found) return Fail(Errorf("target stage {} not found", Quote(options_.target)));
    }
    // The counter counts every instruction up to the target, FROM lines included.
    for (std::size_t i = 0; i <= last; ++i)
      total_ += stages[i].size();
    for (const Instruction* ins : global) {
      // Global ARGs are expanded with global arguments only, as stage is null.
      if (auto ok = Arg(*ins, global_args_, nullptr); !ok) return Failed(*ins, ok.error());
    }
    for (std::size_t i = 0; i <= last; ++i) {
      Stage stage;
      // Stage N's tree is work/stageN, N being its index, the same index COPY --from=N looks up.
      stage.tree = work_ + "/stage" + std::to_string(i);
      for (const Instruction* ins : stages[i]) {
        out_.Print("[{}/{}] {}", ++step_, total_, Shown(*ins));
        line_open_ = true;
        if (auto ok = Step(*ins, stage); !ok) {
          EndLine("");
          return Failed(*ins, ok.error());
        }
      }
      // A stage is added only after all its steps, so while it runs stages_ holds just the
      // finished earlier stages.
      stages_.push_back(std::move(stage));
    }
    Stage& final_stage = stages_.back();
    // Every step cached and the image made from them still in the store: nothing to do.
    const std::string key = StepKey(final_stage.key, EncodeConfig(final_stage.config));
    if (!final_stage.made && BuiltKey(options_.name) == key) {
      up_to_date_ = true;
      return {};
    }
    // Otherwise the tree is linked in if needed, the working directory made, and the image
    // published with the key the next build compares.
    if (auto made = Make(final_stage); !made) return made;
    if (auto made = MakeWorkdir(final_stage); !made) return made;
    return Publish(options_.name, final_stage.tree, final_stage.config, key);
  }

 private:
  // Ends the step's line (with a word such as " CACHED") unless it has been ended.
  void EndLine(std::string_view word) {
    if (!line_open_) return;
    out_.Print("{}\n", word);
    line_open_ = false;
  }

  static Status Failed(const Instruction& ins, const Error& e) {
    return Fail(Wrap(e, fmt::format("line {}: {}", ins.line, ins.name)));
  }

  // Inside a stage a name is looked up in the config's env first, then the stage's ARGs; global
  // arguments are not seen there unless redeclared. With a null stage (FROM and global ARGs) only
  // global arguments are seen. The lookup reads the values when it is called.
  Lookup Vars(const Stage* stage) const {
    return [this, stage](std::string_view name) -> std::optional<std::string> {
      if (stage != nullptr) {
        if (auto v = stage->config.Env(name)) return v;
        if (const auto it = stage->args.find(std::string(name)); it != stage->args.end()) {
          return it->second;
        }
        return std::nullopt;
      }
      if (const auto it = global_args_.find(std::string(name)); it != global_args_.end()) {
        return it->second;
      }
      return std::nullopt;
    };
  }

  // Each word is "name" or "name=default". The value given for the build wins, then the default,
  // then (for a stage ARG) the global value; else "". Example: global "ARG V=1" and stage "ARG V"
  // give "1", and a given V=2 makes it "2".
  Status Arg(const Instruction& ins, std::map<std::string, std::string>& into, const Stage* stage) {
    for (const auto& word : SplitWords(ins.args, escape_)) {
      const std::size_t eq = word.find('=');
      const std::string name = word.substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        // The default is expanded against what is already set, so "ARG B=${A}x" sees an earlier A.
        auto v = ExpandWord(word.substr(eq + 1), Vars(stage), escape_);
        if (!v) return Fail(v.error());
        value = *v;
      } else if (stage != nullptr) {
        // An ARG of the stage without a default takes the value given before the first FROM.
        if (const auto it = global_args_.find(name); it != global_args_.end()) value = it->second;
      }
      if (const auto it = given_.find(name); it != given_.end()) value = it->second;
      into[name] = value.value_or("");
    }
    return {};
  }

  // The stage's tree on disk.
  Status Make(Stage& stage) {
    // Returns at once when the tree is already made; otherwise any old tree is removed first so no
    // files from a previous state stay mixed in.
    if (stage.made) return {};
    if (auto removed = files::RemoveAll(stage.tree); !removed) return removed;
    // With nothing kept (scratch) the tree starts as an empty directory.
    if (stage.kept.empty()) {
      if (mkdir(stage.tree.c_str(), 0755) != 0) return Fail(SysError("mkdir", stage.tree, errno));
    } else if (auto linked = LinkTree(stage.kept, stage.tree); !linked) {
      return linked;
    }
    stage.made = true;
    return {};
  }

  // The working directory, when the tree lacks it.
  static Status MakeWorkdir(const Stage& stage) {
    // WORKDIR keeps working_dir clean and absolute, so substr(1) makes it relative to the tree;
    // "/" gives "" and nothing is made.
    const std::string rel =
        stage.config.working_dir.empty() ? "" : stage.config.working_dir.substr(1);
    if (rel.empty()) return {};
    auto root = api::Beneath::Open(stage.tree);
    if (!root) return Fail(root.error());
    if (root->Exists(rel)) return {};
    return root->MkdirAll(rel, 0755);
  }

  // A step that changes the tree: taken from the cache, or done and kept.
  template <typename Do>
  Status TreeStep(Stage& stage, const std::string& what, Do&& act) {
    // On a hit the step is not done: the stage adopts the entry's tree (to be linked later) and
    // the config stored with it, and holds the entry until the build ends.
    const std::string key = StepKey(stage.key, what);
    if (!options_.no_cache) {
      if (auto hit = LookupStep(key)) {
        held_.push_back(key);
        EndLine(" CACHED");
        stage.key = key;
        stage.kept = hit->tree;
        stage.made = false;
        stage.config = hit->config;
        return {};
      }
    }
    // On a miss the tree is made before act runs, and the key advances only when act succeeds; the
    // tree and config are then stored under it.
    EndLine("");
    if (auto made = Make(stage); !made) return made;
    if (auto done = act(); !done) return done;
    stage.key = key;
    StoreStep(key, stage.tree, stage.config);
    return {};
  }

  Status From(const Instruction& ins, Stage& stage) {
    // FROM is expanded with global arguments only, and an earlier stage named as base is matched
    // after lower-casing.
    auto words = ExpandWords(ins.args, Vars(nullptr), escape_);
    if (!words) return Fail(words.error());
    const std::string base = (*words)[0];
    if (words->size() == 3) stage.name = Lower((*words)[2]);
    // Reset per stage, so an ENTRYPOINT clears the base's command unless this stage gave a CMD
    // first.
    cmd_set_ = false;
    EndLine("");
    for (Stage& earlier : stages_) {
      if (!earlier.name.empty() && earlier.name == Lower(base)) {
        // The earlier stage is made because its tree becomes this stage's kept tree; chaining its
        // key makes any change there change this stage's keys.
        if (auto made = Make(earlier); !made) return made;
        stage.config = earlier.config;
        stage.key = StepKey(earlier.key, "FROM");
        stage.kept = earlier.tree;
        return {};
      }
    }
    if (base == "scratch") {
      // Scratch has no kept tree, so Make gives an empty directory, and its key is the same in
      // every build.
      stage.key = StepKey("", "FROM scratch");
      return {};
    }
    if (!api::ImageExists(base)) {
      // A base missing from the store is imported under its own name first.
      out_.Print("Importing image {}\n", base);
      if (auto imported = api::ImportImage(
              {.name = base, .ref = base, .path = {}, .replace = false, .before_swap = {}});
          !imported) {
        return imported;
      }
    }
    auto path = api::StorePath(base);
    if (!path) return Fail(path.error());
    struct stat st {};
    if (stat(path->c_str(), &st) != 0) return Fail(SysError("stat", *path, errno));
    // A replaced image is another base: its directory is a new one.
    stage.key = StepKey("", fmt::format("FROM {} {} {}.{}", base, st.st_ino, st.st_ctim.tv_sec,
                                        st.st_ctim.tv_nsec));
    // The store directory itself is kept; it is linked in only when a step needs the tree.
    stage.kept = *path;
    stage.config = LoadConfig(base);
    return {};
  }

  Status Copy(const Instruction& ins, Stage& stage) {
    std::vector<std::string> words;
    // Words of the JSON form are expanded one at a time, each staying one word.
    if (ins.exec) {
      for (const auto& w : *ins.exec) {
        auto v = ExpandWord(w, Vars(&stage), '\0');
        if (!v) return Fail(v.error());
        words.push_back(*v);
      }
    } else {
      auto v = ExpandWords(ins.args, Vars(&stage), escape_);
      if (!v) return Fail(v.error());
      words = *v;
    }
    CopySpec spec;
    spec.unpack = ins.name == "ADD";
    // The trailing slash is read before Clean drops it: "app/" with working_dir "/srv" gives dest
    // "/srv/app" marked as a directory.
    spec.dest_is_dir = words.back().ends_with('/');
    std::string dest = words.back();
    if (!dest.starts_with('/')) {
      dest = path::Join(stage.config.working_dir.empty() ? "/" : stage.config.working_dir, dest);
    }
    spec.dest = path::Clean(dest);
    spec.sources.assign(words.begin(), words.end() - 1);
    std::string source_id = "context";
    spec.source_root = options_.context;
    // --from names an earlier stage (the last one with that name), else a decimal index into
    // finished stages, else an image, imported when missing.
    if (auto from = Flag(ins, "from")) {
      const Stage* found = nullptr;
      for (Stage& earlier : stages_) {
        if (earlier.name == Lower(*from)) found = &earlier;
      }
      if (found == nullptr) {
        // The number is parsed before the digit check but used only when all characters are digits
        // and it is below the count of finished stages.
        if (const std::size_t index = std::strtoul(from->c_str(), nullptr, 10);
            !from->empty() && std::all_of(from->begin(), from->end(), ::isdigit) &&
            index < stages_.size()) {
          found = &stages_[index];
        }
      }
      if (found != nullptr) {
        // stages_ holds the stage, and Make must set its made flag, hence the cast from the const
        // pointer.
        Stage& src = const_cast<Stage&>(*found);
        if (auto made = Make(src); !made) return made;
        spec.source_root = src.tree;
        // The source stage's key in the step text makes any change in that stage redo this copy.
        source_id = "stage " + src.key;
      } else {
        if (!api::ImageExists(*from)) {
          EndLine("");
          out_.Print("Importing image {}\n", *from);
          if (auto imported = api::ImportImage(
                  {.name = *from, .ref = *from, .path = {}, .replace = false, .before_swap = {}});
              !imported) {
            return imported;
          }
        }
        auto path = api::StorePath(*from);
        if (!path) return Fail(path.error());
        spec.source_root = *path;
        source_id = "image " + *from;
      }
    }
    const auto is_url = [](const std::string& src) {
      return src.starts_with("http://") || src.starts_with("https://");
    };
    const std::size_t urls =
        static_cast<std::size_t>(std::count_if(spec.sources.begin(), spec.sources.end(), is_url));
    // URLs are all-or-nothing and only for ADD; the fetched files replace the sources, rooted at
    // the fetch directory.
    if (urls > 0) {
      if (ins.name != "ADD") return Fail(Error("COPY takes no URL (ADD fetches them)"));
      if (urls != spec.sources.size()) return Fail(Error("ADD takes either URLs or local sources"));
      auto fetched = Fetch(spec.sources);
      if (!fetched) return Fail(fetched.error());
      spec.source_root = fetched->first;
      spec.sources = fetched->second;
      spec.unpack = false;  // a fetched archive stays as it came
      source_id = "fetched";
    }
    if (auto mode = Flag(ins, "chmod")) {
      char* end = nullptr;
      // The whole value must be octal and at most 07777: "755" gives 0755, while "", "8" or "755x"
      // fail.
      const unsigned long m = std::strtoul(mode->c_str(), &end, 8);
      if (mode->empty() || *end != '\0' || m > 07777) {
        return Fail(Errorf("invalid --chmod {}", Quote(*mode)));
      }
      spec.mode = static_cast<mode_t>(m);
    }
    // Sources are resolved and digested before the key, so changed file contents change it; on a
    // hit the copy itself is skipped.
    auto paths = ResolveSources(spec.source_root, spec.sources);
    if (!paths) return Fail(paths.error());
    auto digest = SourceDigest(spec.source_root, *paths);
    if (!digest) return Fail(digest.error());
    const std::string what = fmt::format("{} {} {}\n{}\n{}", ins.name, JoinWords(ins.flags),
                                         JoinWords(words), source_id, *digest);
    return TreeStep(stage, what, [&]() -> Status {
      // The owner is resolved only when the copy runs, against the stage's own tree once it is
      // made.
      if (auto owner = Flag(ins, "chown")) {
        auto ids = ResolveOwner(stage.tree, *owner);
        if (!ids) return Fail(ids.error());
        spec.uid = ids->first;
        spec.gid = ids->second;
      }
      return CopyInto(spec, stage.tree);
    });
  }

  // Downloads each URL into a directory of the build's own, named by the last element of its
  // path, as a file of mode 0600; returns the directory and the names.
  Result<std::pair<std::string, std::vector<std::string>>> Fetch(
      const std::vector<std::string>& urls) {
    // fetches_ gives each call its own directory: fetched0, fetched1 and so on.
    const std::string dir = fmt::format("{}/fetched{}", work_, fetches_++);
    if (auto made = files::MkdirAll(dir); !made) return Fail(made.error());
    std::vector<std::string> names;
    const api::HttpClient client(api::RegistryCA());
    for (const auto& url : urls) {
      std::string name = url.substr(url.find("://") + 3);
      name = name.substr(0, name.find_first_of("?#"));
      const std::size_t slash = name.rfind('/');
      name = slash == std::string::npos ? "" : name.substr(slash + 1);
      if (name.empty() || name == "." || name == "..") name = "download";
      auto stream = client.Open({.url = url,
                                 .headers = {},
                                 .basic = std::nullopt,
                                 .form = std::nullopt,
                                 .total_limit = std::chrono::minutes(30),
                                 .max_body = api::HttpRequest{}.max_body,
                                 .plain_http = true});
      if (!stream) return Fail(Wrap(stream.error(), "fetch " + url));
      auto head = (*stream)->Head();
      if (!head) return Fail(Wrap(head.error(), "fetch " + url));
      // Only status 200 is accepted; any other status fails with its reason phrase.
      if ((*head)->status != 200) {
        return Fail(Errorf("fetch {}: {}", url, (*head)->reason));
      }
      const std::string file = dir + "/" + name;
      Fd out(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!out.valid()) return Fail(SysError("open", file, errno));
      std::vector<char> buf(256 * 1024);
      // Reads in 256 KiB pieces until Read returns 0, writing each piece whole.
      for (;;) {
        auto n = (*stream)->Read(buf);
        if (!n) return Fail(Wrap(n.error(), "fetch " + url));
        if (*n == 0) break;
        if (const int err = io::WriteAll(out.get(), {buf.data(), *n}); err != 0) {
          return Fail(SysError("write", file, err));
        }
      }
      names.push_back(name);
    }
    return std::pair{dir, names};
  }

  Status RunInstruction(const Instruction& ins, Stage& stage) {
    std::vector<std::string> argv;
    if (ins.exec) {
      argv = *ins.exec;
    } else {
      // Shell form runs the whole argument text as one word after the stage's SHELL, or "/bin/sh
      // -c" when none is set.
      argv = stage.config.shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"}
                                        : stage.config.shell;
      argv.push_back(ins.args);
    }
    // The values the command sees are part of what it did.
    std::string what = "RUN " + EncodeConfig(stage.config);
    for (const auto& a : argv)
      what += "\n" + a;
    // Stage ARGs are part of the key, so changing a given build argument reruns every RUN that
    // declared it.
    std::vector<std::string> build_args;
    for (const auto& [k, v] : stage.args)
      build_args.push_back(k + "=" + v);
    for (const auto& a : build_args)
      what += "\narg " + a;
    return TreeStep(stage, what, [&]() -> Status {
      if (auto made = MakeWorkdir(stage); !made) return made;
      Config run_config = stage.config;
      // ARGs become environment only for this run and only where ENV did not set the name; the
      // stage's config is left unchanged.
      for (const auto& [k, v] : stage.args) {
        if (!run_config.Env(k)) run_config.SetEnv(k, v);
      }
      return RunStep(stage.tree, work_ + "/run", run_config, argv, out_);
    });
  }

  // Same form as RUN: "CMD echo hi" with no SHELL gives ["/bin/sh", "-c", "echo hi"].
  Result<std::vector<std::string>> CommandOf(const Instruction& ins, const Stage& stage) {
    if (ins.exec) return *ins.exec;
    std::vector<std::string> argv =
        stage.config.shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : stage.config.shell;
    argv.push_back(ins.args);
    return argv;
  }

  Status Step(const Instruction& ins, Stage& stage) {
    const std::string& n = ins.name;
    if (n == "FROM") return From(ins, stage);
    if (n == "COPY" || n == "ADD") return Copy(ins, stage);
    if (n == "RUN") return RunInstruction(ins, stage);
    // The remaining instructions only change the config in memory and make no cache entry; they
    // reach keys through the config RUN encodes and the final image key.
    EndLine("");
    Config& c = stage.config;
    const Lookup vars = Vars(&stage);
    if (n == "ARG") return Arg(ins, stage.args, &stage);
    if (n == "MAINTAINER") return {};
    if (n == "ENV" || n == "LABEL") {
      auto pairs = KeyValues(ins.args, vars, escape_, true);
      if (!pairs) return Fail(pairs.error());
      for (const auto& [k, v] : *pairs) {
        if (n == "ENV") {
          c.SetEnv(k, v);
        } else {
          c.SetLabel(k, v);
        }
      }
      return {};
    }
    if (n == "WORKDIR") {
      auto dir = ExpandWord(ins.args, vars, escape_);
      if (!dir) return Fail(dir.error());
      // A relative path joins the current one: working_dir "/a" and "WORKDIR b/../c" give "/a/c".
      c.working_dir = path::Clean(
          dir->starts_with('/') ? *dir
                                : path::Join(c.working_dir.empty() ? "/" : c.working_dir, *dir));
      // Made when a step needs it or the stage ends, as the common tools make it: a COPY
      // into it first makes it with the copy's owner.
      return {};
    }
    if (n == "USER" || n == "STOPSIGNAL") {
      auto v = ExpandWord(ins.args, vars, escape_);
      if (!v) return Fail(v.error());
      (n == "USER" ? c.user : c.stop_signal) = *v;
      return {};
    }
    if (n == "EXPOSE") {
      auto ports = ExpandWords(ins.args, vars, escape_);
      if (!ports) return Fail(ports.error());
      for (const auto& p : *ports)
        c.AddPort(p.find('/') == std::string::npos ? p + "/tcp" : p);
      return {};
    }
    if (n == "VOLUME") {
      std::vector<std::string> paths;
      if (ins.exec) {
        paths = *ins.exec;
      } else {
        auto words = ExpandWords(ins.args, vars, escape_);
        if (!words) return Fail(words.error());
        paths = *words;
      }
      for (const auto& p : paths)
        c.AddVolume(p);
      return {};
    }
    if (n == "CMD" || n == "ENTRYPOINT") {
      auto argv = CommandOf(ins, stage);
      if (!argv) return Fail(argv.error());
      if (n == "CMD") {
        c.cmd = *argv;
        cmd_set_ = true;
      } else {
        c.entrypoint = *argv;
        // An entrypoint of this stage drops the command the base image had.
        if (!cmd_set_) c.cmd.clear();
      }
      return {};
    }
    if (n == "SHELL") {
      // SHELL always has an exec form here, as parsing requires a JSON list for it.
      c.shell = *ins.exec;
      return {};
    }
    if (n == "HEALTHCHECK") return Health(ins, c);
    return Fail(Errorf("unknown instruction {}", n));
  }

  Status Health(const Instruction& ins, Config& c) {
    const auto words = SplitWords(ins.args, escape_);
    Healthcheck h;
    // "NONE" in any case disables the check, ignoring the rest.
    if (Lower(words[0]) == "none") {
      h.test = {"NONE"};
      c.healthcheck = h;
      return {};
    }
    // rest is the text after the first word: "CMD curl -f x" gives "curl -f x", stored as
    // CMD-SHELL.
    std::string rest = ins.args.substr(ins.args.find_first_of(" \t"));
    rest = rest.substr(rest.find_first_not_of(" \t"));
    if (rest.starts_with('[')) {
      // A JSON list is parsed by wrapping it as a CMD in a small Dockerfile; if it is not a list
      // of strings the text falls back to CMD-SHELL.
      auto parsed = ParseDockerfile("FROM x\nCMD " + rest);
      if (parsed && parsed->instructions[1].exec) {
        h.test = {"CMD"};
        for (const auto& w : *parsed->instructions[1].exec)
          h.test.push_back(w);
      }
    }
    if (h.test.empty()) h.test = {"CMD-SHELL", rest};
    // Each duration flag that is present is parsed into its field; a bad duration fails the step.
    for (const auto& [flag, field] : std::initializer_list<std::pair<const char*, std::int64_t*>>{
             {"interval", &h.interval},
             {"timeout", &h.timeout},
             {"start-period", &h.start_period},
             {"start-interval", &h.start_interval}}) {
      if (auto v = Flag(ins, flag)) {
        auto d = ParseDuration(*v);
        if (!d) return Fail(d.error());
        *field = *d;
      }
    }
    // atoi gives 0 for text that is not a number.
    if (auto v = Flag(ins, "retries")) h.retries = std::atoi(v->c_str());
    c.healthcheck = h;
    return {};
  }

  const Options& options_;
  Stream& out_;
  std::string work_;
  char escape_ = '\\';
  // Arguments given for the build, by name.
  std::map<std::string, std::string> given_;
  // Values of the ARGs before the first FROM.
  std::map<std::string, std::string> global_args_;
  // Finished stages in order; FROM and COPY --from look them up.
  std::vector<Stage> stages_;
  std::size_t total_ = 0;
  std::size_t step_ = 0;
  // Whether the current stage has a CMD.
  bool cmd_set_ = false;
  // Whether the current progress line still waits for its ending.
  bool line_open_ = false;
  int fetches_ = 0;
  std::vector<std::string> held_;  // cache entries this build may still link in

 public:
  // Set by Run when the stored image already has the final key; Build then reports it as up to
  // date.
  bool up_to_date_ = false;
};

// Order: the given text, then the given path (relative paths are taken from the context), then
// Dockerfile and Containerfile in the context.
Result<std::string> ReadDockerfile(const Options& o) {
  if (!o.dockerfile_text.empty()) return o.dockerfile_text;
  if (!o.dockerfile.empty()) {
    const std::string p =
        o.dockerfile.starts_with('/') ? o.dockerfile : o.context + "/" + o.dockerfile;
    return files::Read(p);
  }
  for (const char* name : {"Dockerfile", "Containerfile"}) {
    auto text = files::Read(o.context + "/" + name);
    if (text) return text;
  }
  return Fail(Errorf("no Dockerfile or Containerfile in {}", o.context));
}

}  // namespace

Status CheckImageName(const std::string& name) {
  if (name.empty()) return Fail(Error("image name required (-name)"));
  // At most 128 characters, starting with a letter or digit, then only letters, digits, '.', '_'
  // and '-': "app-1.2" passes, "-app" does not.
  const bool ok = name.size() <= 128 && std::isalnum(static_cast<unsigned char>(name[0])) &&
                  std::all_of(name.begin(), name.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                  });
  if (!ok) {
    return Fail(
        Errorf("image name {} is not allowed (letters, digits, '.', '_', '-')", Quote(name)));
  }
  return api::CheckStoreName(name);
}

Status BuildProject(const std::string& dir, Stream& progress) {
  auto file = veskfile::Parse(dir);
  // A directory without a parsable veskfile, or whose veskfile has no Build, builds nothing and
  // succeeds.
  if (!file || file->Build.empty()) return {};
  return Build({.name = file->Image,
                .context = file->Build,
                .dockerfile = {},
                .dockerfile_text = {},
                .args = {},
                .target = {},
                .no_cache = false},
               progress);
}

Status Build(const Options& options, Stream& progress) {
  if (auto ok = CheckImageName(options.name); !ok) return ok;
  auto text = ReadDockerfile(options);
  if (!text) return Fail(text.error());
  auto file = ParseDockerfile(*text);
  if (!file) return Fail(Wrap(file.error(), "Dockerfile"));
  // The process id and a counter shared by all calls make each build's work directory unique.
  static std::atomic<unsigned> serial{0};
  const std::string work = fmt::format("{}/work/{}-{}", kBuildDir, getpid(), serial++);
  if (auto made = files::MkdirPrivate(kBuildDir); !made) return made;
  if (auto made = files::MkdirAll(work); !made) return made;
  Builder builder(options, progress, work);
  Status built = builder.Run(*file);
  // The work directory is removed whether the build succeeded or not.
  IgnoreError(files::RemoveAll(work), "the work directory of a build is its own");
  if (!built) return built;
  if (builder.up_to_date_) {
    progress.Print("Image {} is up to date\n", options.name);
  } else {
    progress.Print("Image {} built\n", options.name);
  }
  return {};
}

}  // namespace vesk::build
