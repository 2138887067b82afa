// `vesk build` through the real client and daemon in the sandbox: the image a Dockerfile makes
// (its tree, owners, modes and configuration), its use by `vesk up`, RUN steps and their failures,
// the step cache, stages and .dockerignore.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "e2e/runtime_fixture.h"
#include "support/http_server.h"

namespace vesk {
namespace {

using testing::Cmd;

// Each test gets the fixture's sandboxed runtime plus an image named "base" in the store, and
// `contexts_` for the build contexts it writes.
class BuildTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // A base without the busybox image's container_init.sh, which would stand in front of the
    // start script a build writes; with the tools the RUN steps use.
    const std::string base = "/var/lib/vesk/images/base";
    ASSERT_TRUE(testing::MakeBusyboxRoot(base));
    // The applets are relative links to "busybox" inside bin/, so they resolve within the tree
    // wherever it is used as a root; they are the commands the RUN steps below call.
    for (const char* applet : {"mkdir", "rm", "chmod", "touch", "chown", "ln"}) {
      ASSERT_EQ(symlink("busybox", (base + "/bin/" + applet).c_str()), 0);
    }
    // These entries make `USER app` and `--chown=app:staff` resolvable in the image: app is uid
    // and gid 1000, staff is gid 50, hence the "1000:50" owners the tests expect.
    ASSERT_TRUE(files::Write(base + "/etc/passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "app:x:1000:1000::/home/app:/bin/sh\n"));
    ASSERT_TRUE(files::Write(base + "/etc/group", "root:x:0:\napp:x:1000:\nstaff:x:50:\n"));
    // Exists only so a RUN step can remove it, showing the file gone from the new image while the
    // base keeps it.
    ASSERT_TRUE(files::Write(base + "/etc/gone", "deleted by a step\n"));
    // World-writable and sticky so a step running as `USER app` (uid 1000) can still write
    // /tmp/uid.
    ASSERT_EQ(chmod((base + "/tmp").c_str(), 01777), 0);
  }

  // A context directory with the given files (relative path, content).
  std::string Context(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each context is a subdirectory of `contexts_` named by the caller, so several contexts in
    // one test stay apart.
    const std::string dir = contexts_.path() + "/" + name;
    for (const auto& [rel, content] : entries) {
      const std::string p = dir + "/" + rel;
      // The file's parent is made first; for a `rel` without a slash, rfind finds the slash after
      // `dir`, so `dir` itself is created.
      EXPECT_TRUE(files::MkdirAll(p.substr(0, p.rfind('/'))));
      EXPECT_TRUE(files::Write(p, content));
    }
    return dir;
  }

  // `args` are the flags of `vesk build`; the context is the directory Vesk is called with.
  static process::Completed Build(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "build");
    return Vesk(dir, std::move(args));
  }

  static std::string Tree(const std::string& image) { return "/var/lib/vesk/images/" + image; }

  // lstat reports a symlink itself rather than its target; the mode is masked to permission bits
  // and printed in octal, so a root-owned 0644 file gives "0:0 644", and a path that lstat can't
  // reach gives "missing".
  static std::string Owner(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  }

  // Nothing of a build is left: work directories, contexts, mounts, staging trees.
  void ExpectNoBuildLeft() {
    EXPECT_EQ(Cmd({"find", "/var/lib/vesk/build", "-maxdepth", "2", "-path", "*/work/*", "-o",
                   "-path", "*/contexts/*"}),
              "");
    // A step's overlay still mounted would show its path under /var/lib/vesk/build in this
    // process's mountinfo.
    const std::string mounts = files::Read("/proc/self/mountinfo").value();
    EXPECT_EQ(mounts.find("/var/lib/vesk/build"), std::string::npos) << mounts;
    // A staging tree left in the image store would show up here with ".tmp" in its name.
    const std::string images = Cmd({"ls", "-A", "/var/lib/vesk/images"});
    EXPECT_EQ(images.find(".tmp"), std::string::npos) << images;
  }

  testing::TempDir contexts_;
};

TEST_F(BuildTest, CopyAndConfigStepsMakeAnImageThatUpRuns) {
  // Covers ARG before FROM, an ENV continued over two lines, WORKDIR through a variable, COPY with
  // --chmod, a directory and a glob with --chown, and every configuration instruction; the
  // .dockerignore drops every .log at any depth and data/secret*.
  const std::string dir =
      Context("app", {{"Dockerfile",
                       "# syntax=docker/dockerfile:1\n"
                       "ARG BASE=base\n"
                       "FROM ${BASE}\n"
                       "ARG GREETING=hello\n"
                       "ENV GREETING=${GREETING} \\\n"
                       "    APP=/srv/app\n"
                       "WORKDIR $APP\n"
                       "COPY --chmod=755 run.sh ./\n"
                       "COPY data/ data/\n"
                       "COPY --chown=app:staff *.txt notes/\n"
                       "LABEL org.example.name=\"demo app\"\n"
                       "EXPOSE 8080 53/udp\n"
                       "VOLUME /cache\n"
                       "STOPSIGNAL SIGINT\n"
                       "USER app\n"
                       "HEALTHCHECK --interval=5s --retries=2 CMD true\n"
                       "CMD [\"./run.sh\", \"from-cmd\"]\n"},
                      {"run.sh", "#!/bin/sh\necho \"$GREETING $APP $(pwd) $*\"\nexec sleep 60\n"},
                      {"data/a/b.json", "{}\n"},
                      {"data/secret.key", "no\n"},
                      {"data/build.log", "no\n"},
                      {"one.txt", "1\n"},
                      {"two.txt", "2\n"},
                      {".dockerignore", "# comments and exceptions\n**/*.log\ndata/secret*\n"}});
  // `-arg GREETING=hi` overrides the ARG default "hello", so ENV GREETING becomes "hi" in the
  // image and in run.sh's output.
  auto built = Build(dir, {"-name", "demo", "-arg", "GREETING=hi"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // The ARG before FROM is not counted as a step: FROM is 1 and the count ends at CMD as 14, so
  // the first COPY is step 5; a step's header shows the instruction as written, with ${BASE}
  // unexpanded.
  EXPECT_NE(built.out.find("[1/14] FROM ${BASE}\n"), std::string::npos) << built.out;
  EXPECT_NE(built.out.find("[5/14] COPY --chmod=755 run.sh ./\n"), std::string::npos) << built.out;
  EXPECT_TRUE(built.out.ends_with("Image demo built\n")) << built.out;

  const std::string app = Tree("demo") + "/srv/app";
  // Without --chown a copy belongs to root; --chmod=755 sets run.sh's mode, and the relative
  // destination ./ lands in WORKDIR /srv/app.
  EXPECT_EQ(Owner(app + "/run.sh"), "0:0 755");
  EXPECT_EQ(Owner(app + "/data/a/b.json"), "0:0 644");
  // Both files are in the context but matched by .dockerignore, so neither reaches the image.
  EXPECT_EQ(Owner(app + "/data/secret.key"), "missing");
  EXPECT_EQ(Owner(app + "/data/build.log"), "missing");
  // app:staff is resolved through the image's own passwd and group to 1000:50; notes/ ends in a
  // slash, so both matches of *.txt go into it.
  EXPECT_EQ(Owner(app + "/notes/one.txt"), "1000:50 644");
  EXPECT_EQ(files::Read(app + "/notes/two.txt").value_or(""), "2\n");
  // Files from the base carry over with the base's owner and mode.
  EXPECT_EQ(Owner(Tree("demo") + "/bin/busybox"), Owner(Tree("base") + "/bin/busybox"));

  // Each part is a substring of the pretty-printed configuration: 8080 gets /tcp when no protocol
  // is given, the 5s interval is stored in nanoseconds (5 × 10^9), and the shell-form `HEALTHCHECK
  // CMD true` becomes a CMD-SHELL test.
  const std::string config = files::Read("/var/lib/vesk/image-configs/demo.json").value_or("");
  for (const char* part :
       {"\"User\": \"app\"", "\"8080/tcp\": {}", "\"53/udp\": {}", "\"GREETING=hi\"",
        "\"APP=/srv/app\"", "\"WorkingDir\": \"/srv/app\"", "\"/cache\": {}",
        "\"org.example.name\": \"demo app\"", "\"StopSignal\": \"SIGINT\"",
        "\"Interval\": 5000000000", "\"Retries\": 2", "\"CMD-SHELL\",\n        \"true\""}) {
    EXPECT_NE(config.find(part), std::string::npos) << part << "\n" << config;
  }

  // The image is one of the store's: listed, started by up with its configuration.
  EXPECT_NE(Vesk(dir, {"image", "list"}).out.find("demo"), std::string::npos);
  const std::string project = Project("demo", "USE_IMAGE demo\nNAME demo\n");
  auto up = Vesk(project, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  std::string logs;
  // The container starts asynchronously, so logs are polled every 10 ms, up to 500 times (about 5
  // s), until the greeting appears.
  for (int i = 0; i < 500 && logs.find("hi") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logs = Vesk(project, {"logs", "-name", "demo"}).out;
  }
  // run.sh prints GREETING, APP, its working directory and its arguments: "hi", /srv/app, WORKDIR
  // /srv/app, and "from-cmd" from CMD, which starts ./run.sh relative to WORKDIR.
  EXPECT_EQ(logs, "hi /srv/app /srv/app from-cmd\n");
  EXPECT_EQ(Vesk(project, {"down", "-time", "0"}).out, "Container stopped\n");
  ExpectNoBuildLeft();
}

TEST_F(BuildTest, RunStepsChangeTheTreeAndAFailureLeavesNothing) {
  // Shell-form RUN sees the ENV value and HOME; the exec form runs the given argv as is; the later
  // RUN runs as uid 1000 after USER, and the last RUN goes through the SHELL set just before it.
  const std::string dir = Context(
      "run", {{"Dockerfile",
               "FROM base\n"
               "ENV STEP_VALUE=from-env\n"
               "RUN mkdir -p /out/sub && echo \"$STEP_VALUE $HOME\" > /out/file && rm /etc/gone\n"
               "RUN [\"/bin/sh\", \"-c\", \"chmod 600 /out/file; chown 1000:50 /out/sub; "
               "ln -s ../etc/passwd /out/link; echo step two says hi\"]\n"
               "USER app\n"
               "RUN id -u > /tmp/uid\n"
               "SHELL [\"/bin/echo\", \"through SHELL:\"]\n"
               "RUN these words\n"}});
  auto built = Build(dir, {"-name", "ran"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // A step's stdout is passed through into the build's output.
  EXPECT_NE(built.out.find("step two says hi\n"), std::string::npos) << built.out;
  EXPECT_NE(built.out.find("through SHELL: these words\n"), std::string::npos) << built.out;
  // $HOME expands to /root in a step run as root.
  EXPECT_EQ(files::Read(Tree("ran") + "/out/file").value_or(""), "from-env /root\n");
  EXPECT_EQ(Owner(Tree("ran") + "/out/file"), "0:0 600");
  // chown inside the step is kept in the tree; mkdir's default mode gives 755.
  EXPECT_EQ(Owner(Tree("ran") + "/out/sub"), "1000:50 755");
  // The symlink is kept as a link with its relative target, not replaced by the file it names.
  EXPECT_EQ(Cmd({"readlink", Tree("ran") + "/out/link"}), "../etc/passwd\n");
  EXPECT_EQ(Owner(Tree("ran") + "/etc/gone"), "missing");
  EXPECT_EQ(files::Read(Tree("ran") + "/tmp/uid").value_or(""), "1000\n");
  // The runtime's own nodes stay out of the image; the base is untouched.
  EXPECT_EQ(Owner(Tree("ran") + "/dev/null"), "missing");
  EXPECT_EQ(Owner(Tree("base") + "/etc/gone"), "0:0 644");

  // Three steps, of which the last prints a line and then exits with status 3.
  const std::string bad = Context(
      "bad", {{"Dockerfile", "FROM base\nCOPY Dockerfile /\nRUN echo before the end; exit 3\n"}});
  auto failed = Build(bad, {"-name", "bad"});
  EXPECT_EQ(failed.exit_code, 1);
  // The step header is followed directly by the step's own output.
  EXPECT_NE(failed.out.find("[3/3] RUN echo before the end; exit 3\nbefore the end\n"),
            std::string::npos)
      << failed.out;
  // After a failure the tail of the step's output is repeated, indented by two spaces.
  EXPECT_NE(failed.out.find("The step failed; the last lines of its output:\n  before the end\n"),
            std::string::npos)
      << failed.out;
  // The error names the Dockerfile line of the failing instruction and the command's exit status.
  EXPECT_EQ(failed.err, "line 3: RUN: the command ended with exit status 3\n");
  // A failed build leaves no image tree under its name.
  EXPECT_EQ(Owner(Tree("bad")), "missing");
  ExpectNoBuildLeft();
}

// A RUN step is on the default network with its DNS: it reaches a container of vesk0 by its name,
// and neither its resolver nor its address stays behind in the image or the network.
TEST_F(BuildTest, RunStepsReachTheDefaultNetworkByName) {
  // httpd serves /www of the busybox image in the foreground on port 80, reachable on vesk0 as
  // "pages".
  const std::string project =
      Project("pages",
              "USE_IMAGE busybox\nNAME pages\n"
              "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/www\"]\n");
  auto up = Vesk(project, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;

  // The step retries wget up to 50 times, 0.1 s apart, as the server may not answer right after
  // `up`; cat then prints the page it saved.
  const std::string dir = Context(
      "net", {{"Dockerfile",
               "FROM base\n"
               "RUN for i in $(seq 50); do wget -q -O /page http://pages/ && break; sleep 0.1; "
               "done; cat /page\n"}});
  auto built = Build(dir, {"-name", "net"});
  EXPECT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_EQ(files::Read(Tree("net") + "/page").value_or(""), "hello from web\n");
  // The resolver file the step used is not written into the image.
  EXPECT_EQ(Owner(Tree("net") + "/etc/resolv.conf"), "missing");
  // The step's link is gone; the server's alone stays on the bridge.
  const std::string links = Cmd({"ip", "-o", "link", "show", "master", "vesk0"});
  // `ip -o` prints one line per link enslaved to vesk0, so exactly one line means only the httpd
  // container's link remains.
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 1) << links;
  EXPECT_EQ(Vesk(project, {"down", "-time", "0"}).out, "Container stopped\n");
  ExpectNoBuildLeft();
}

// Which steps of a build's output were taken from the cache, as "c" (cached) and "-" (done).
std::string CacheMarks(const std::string& out) {
  std::string marks;
  std::size_t at = 0;
  // Each "] " ends a step header such as "[2/7] ", so `line` starts at "] " and runs to the end of
  // the line; when no newline follows, substr takes the rest and the next find from npos ends the
  // loop.
  while ((at = out.find("] ", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    // Only RUN and COPY headers count, FROM and the rest are skipped: "[2/7] RUN echo one >>
    // /steps CACHED" adds "c", the same line without " CACHED" adds "-".
    if (line.find("] RUN") == 0 || line.find("] COPY") == 0) {
      marks += line.ends_with(" CACHED") ? "c" : "-";
    }
    at = end;
  }
  return marks;
}

TEST_F(BuildTest, TheCacheRerunsFromTheFirstChangedStep) {
  // Five steps produce marks: RUN one, COPY a.txt, RUN two, COPY b.txt and the RUN that reads
  // LEVEL; the marks string has one character for each, in that order.
  const std::string dir = Context("cached", {{"Dockerfile",
                                              "FROM base\n"
                                              "RUN echo one >> /steps\n"
                                              "COPY a.txt /a.txt\n"
                                              "RUN echo two >> /steps\n"
                                              "COPY b.txt /b.txt\n"
                                              "ARG LEVEL=1\n"
                                              "RUN echo \"three $LEVEL\" >> /steps\n"},
                                             {"a.txt", "a\n"},
                                             {"b.txt", "b\n"}});
  // `change` runs before the build, `flags` are added to it, `marks` is the expected CacheMarks
  // result and `steps` the expected /steps of the image.
  struct Case {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> flags;
    std::string marks;
    std::string steps;
  };
  // The cases run in order on the cache the previous ones left: a changed a.txt reruns from its
  // COPY on; rewriting b.txt with the same bytes keeps every step, while a mode change of a.txt
  // counts as a change; LEVEL=2 reruns only the last RUN.
  const std::vector<Case> cases = {
      {"cold", [] {}, {}, "-----", "one\ntwo\nthree 1\n"},
      {"unchanged", [] {}, {}, "ccccc", "one\ntwo\nthree 1\n"},
      {"a changed",
       [&] { ASSERT_TRUE(files::Write(dir + "/a.txt", "A\n")); },
       {},
       "c----",
       "one\ntwo\nthree 1\n"},
      {"same content, new time",
       [&] { ASSERT_TRUE(files::Write(dir + "/b.txt", "b\n")); },
       {},
       "ccccc",
       "one\ntwo\nthree 1\n"},
      {"a mode changed",
       [&] { ASSERT_EQ(chmod((dir + "/a.txt").c_str(), 0600), 0); },
       {},
       "c----",
       "one\ntwo\nthree 1\n"},
      {"an argument", [] {}, {"-arg", "LEVEL=2"}, "cccc-", "one\ntwo\nthree 2\n"},
      {"no cache", [] {}, {"-no-cache"}, "-----", "one\ntwo\nthree 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    std::vector<std::string> args = {"-name", "cached"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto built = Build(dir, args);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    EXPECT_EQ(CacheMarks(built.out), c.marks) << built.out;
    // /steps always holds each line once although every RUN appends: a rerun step starts from its
    // cached parent's tree, not from the previous image.
    EXPECT_EQ(files::Read(Tree("cached") + "/steps").value_or(""), c.steps);
    // The image's a.txt always equals the context's current a.txt, including after the content
    // change.
    EXPECT_EQ(files::Read(Tree("cached") + "/a.txt").value_or(""),
              files::Read(dir + "/a.txt").value_or("?"));
  }
  // A kept tree is never changed by the image made from it: a container's root over the image
  // and a later cached build see the same files.
  auto pruned = Vesk(dir, {"build", "-prune"});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.starts_with("Build cache emptied (")) << pruned.out;
  auto after = Build(dir, {"-name", "cached"});
  EXPECT_EQ(CacheMarks(after.out), "-----") << after.out;
  ExpectNoBuildLeft();
}

TEST_F(BuildTest, StagesCopyFromEachOtherAndTargetStopsEarly) {
  // Three stages: "builder", "empty" from scratch, and an unnamed last stage that is the image;
  // --from names a stage, the index 0 of the first stage, and "base", which is no stage and is
  // taken from the image store.
  const std::string dir = Context(
      "stages", {{"Dockerfile",
                  "FROM base AS builder\n"
                  "RUN mkdir /dist && echo compiled > /dist/app && echo junk > /dist/tmp.o\n"
                  "FROM scratch AS empty\n"
                  "COPY --from=builder /dist/app /only/app\n"
                  "FROM base\n"
                  "COPY --from=builder /dist/ /opt/\n"
                  "COPY --from=0 /dist/app /zero\n"
                  "COPY --from=base /etc/passwd /from-image\n"}});
  auto built = Build(dir, {"-name", "final"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // The source /dist/ ends in a slash, so its contents, not the directory, land in /opt.
  EXPECT_EQ(files::Read(Tree("final") + "/opt/app").value_or(""), "compiled\n");
  EXPECT_EQ(files::Read(Tree("final") + "/zero").value_or(""), "compiled\n");
  EXPECT_EQ(files::Read(Tree("final") + "/from-image").value_or(""),
            files::Read(Tree("base") + "/etc/passwd").value_or("?"));
  // Nothing of the builder stage reaches the final image except what the COPY steps take from it.
  EXPECT_EQ(Owner(Tree("final") + "/dist"), "missing");

  // With -target the build ends with the stage "empty"; counting runs over the stages up to it
  // only (FROM, RUN, FROM, COPY: 4 steps), and its COPY comes from the cache the first build
  // filled.
  auto target = Build(dir, {"-name", "partial", "-target", "empty"});
  ASSERT_EQ(target.exit_code, 0) << target.out << target.err;
  EXPECT_NE(target.out.find("[4/4] COPY --from=builder /dist/app /only/app CACHED\n"),
            std::string::npos)
      << target.out;
  // A scratch stage starts with an empty tree, so find lists only the root, /only and /only/app.
  EXPECT_EQ(Cmd({"find", Tree("partial")}),
            Tree("partial") + "\n" + Tree("partial") + "/only\n" + Tree("partial") + "/only/app\n");

  // Each flag set is refused with exit status 1 and exactly this message on stderr.
  const std::map<std::vector<std::string>, std::string> refusals = {
      {{"-target", "nowhere"}, "target stage \"nowhere\" not found\n"},
      {{"-arg", "NOEQUALS"}, "build argument \"NOEQUALS\" is not of the form KEY=VALUE\n"},
  };
  for (const auto& [flags, message] : refusals) {
    std::vector<std::string> args = {"-name", "refused"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto refused = Build(dir, args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, message);
  }
  ExpectNoBuildLeft();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(BuildTest, UpBuildsTheVeskFilesImageFirstAndOnlyWhatChanged) {
  // `BUILD docker` names the directory of the Dockerfile inside the project, so `up` builds the
  // image "site" before starting from it.
  const std::string project = Project("site", "USE_IMAGE site\nNAME site\nBUILD docker\n");
  ASSERT_TRUE(files::MkdirAll(project + "/docker"));
  ASSERT_TRUE(files::Write(project + "/docker/Dockerfile",
                           "FROM base\nCOPY page.txt /page.txt\n"
                           "CMD [\"/bin/sh\", \"-c\", \"cat /page.txt; exec sleep 60\"]\n"));
  ASSERT_TRUE(files::Write(project + "/docker/page.txt", "first\n"));
  // Polls the logs every 10 ms, up to 500 times, until they equal `want`, and returns the last
  // output read.
  const auto logs = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 500 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = Vesk(project, {"logs"}).out;
    }
    return got;
  };
  struct Case {
    std::string what;
    std::string page;  // written before the start; empty: left as it is
    std::vector<std::string> flags;
    std::string output;  // what up says before "Container"
    std::string shown;   // what the container prints
  };
  // The cases run in order, each ended by `down`: the first start builds, an unchanged context
  // gives a cached COPY and goes on to step 3, a new page rebuilds, and -no-build starts the
  // existing image, so the third page is not shown.
  const std::vector<Case> cases = {
      {"first start", "", {}, "[2/3] COPY page.txt /page.txt\n", "first\n"},
      {"unchanged", "", {}, "[2/3] COPY page.txt /page.txt CACHED\n[3/3]", "first\n"},
      {"changed", "second\n", {}, "[2/3] COPY page.txt /page.txt\n", "second\n"},
      {"changed, not built", "third\n", {"-no-build"}, "", "second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.page.empty()) {
      ASSERT_TRUE(files::Write(project + "/docker/page.txt", c.page));
    }
    std::vector<std::string> args = {"up"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto up = Vesk(project, args);
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    if (c.output.empty()) {
      // With -no-build no step header is printed at all.
      EXPECT_EQ(up.out.find("[1/3]"), std::string::npos) << up.out;
    } else {
      EXPECT_NE(up.out.find(c.output), std::string::npos) << up.out;
    }
    EXPECT_EQ(logs(c.shown), c.shown);
    EXPECT_EQ(Vesk(project, {"down", "-time", "0"}).out, "Container stopped\n");
  }
  // Besides the build's own state, nothing of the containers started by `up` remains.
  ExpectNothingLeft();
  ExpectNoBuildLeft();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(BuildTest, AddUnpacksLocalArchivesAndFetchesUrls) {
  // A local HTTP server that answers each request with the status and body given to Answer.
  testing::HttpServer server;
  server.Answer({.status = "200 OK", .body = "fetched body\n"});
  const std::string dir = Context("add", {{"pkg/inner/file.txt", "inside\n"}});
  // The archive holds pkg's contents, so ADD should give /unpacked/inner/file.txt; Cmd returns
  // tar's output, and empty output is expected.
  ASSERT_EQ(Cmd({"tar", "-C", dir + "/pkg", "-czf", dir + "/pkg.tar.gz", "."}), "");
  // ADD unpacks a local archive, while COPY of the same archive keeps it as one file; a URL
  // destination ending in a slash gets the file under the URL's last path segment without the
  // query, here notes.txt.
  ASSERT_TRUE(files::Write(dir + "/Dockerfile",
                           "FROM base\n"
                           "ADD pkg.tar.gz /unpacked/\n"
                           "COPY pkg.tar.gz /copied/\n"
                           "ADD " +
                               server.URL() +
                               "/files/notes.txt?x=1 /fetched/\n"
                               "ADD --chown=app " +
                               server.URL() + "/other /named\n"));
  auto built = Build(dir, {"-name", "added"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  EXPECT_EQ(files::Read(Tree("added") + "/unpacked/inner/file.txt").value_or(""), "inside\n");
  EXPECT_EQ(Owner(Tree("added") + "/copied/pkg.tar.gz"), "0:0 644");
  EXPECT_EQ(files::Read(Tree("added") + "/fetched/notes.txt").value_or(""), "fetched body\n");
  // A file fetched by ADD gets mode 600, unlike the 644 of copied files.
  EXPECT_EQ(Owner(Tree("added") + "/fetched/notes.txt"), "0:0 600");
  // --chown with a user only gives that user's primary group from the image's passwd: 1000:1000.
  EXPECT_EQ(Owner(Tree("added") + "/named"), "1000:1000 600");

  server.Answer({.status = "404 Not Found", .body = "no\n"});
  const std::string missing =
      Context("missing", {{"Dockerfile", "FROM base\nADD " + server.URL() + "/gone /g\n"}});
  // -no-cache makes the ADD fetch again rather than take any step from the cache.
  auto failed = Build(missing, {"-name", "missing", "-no-cache"});
  EXPECT_EQ(failed.exit_code, 1);
  // The server's 404 fails the build with the instruction's line and the URL.
  EXPECT_EQ(failed.err, "line 2: ADD: fetch " + server.URL() + "/gone: 404 Not Found\n");
  EXPECT_EQ(Owner(Tree("missing")), "missing");
  ExpectNoBuildLeft();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The daemon is not started by the fixture, so a test can lay out leftovers before it starts.
class BuildLeftoversTest : public BuildTest {
 protected:
  bool StartsDaemon() const override { return false; }
};

TEST_F(BuildLeftoversTest, TheDaemonsStartRemovesWhatAKilledBuildLeft) {
  // As a daemon killed during a RUN leaves it: the step's overlay mounted, its directories.
  const std::string run = "/var/lib/vesk/build/work/1-0/run";
  // "/../stage0" puts stage0 beside run, in work/1-0, where the overlay's lower layer is.
  for (const char* d : {"/upper", "/work", "/merged", "/../stage0"}) {
    ASSERT_TRUE(files::MkdirAll(run + d));
  }
  const std::string options =
      "lowerdir=" + run + "/../stage0,upperdir=" + run + "/upper,workdir=" + run + "/work";
  // A real overlay mount, as a RUN step in progress would have it mounted.
  ASSERT_EQ(mount("overlay", (run + "/merged").c_str(), "overlay", 0, options.c_str()), 0);
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/build/contexts/1-0/src"));
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/build/cache/kept/tree"));
  ASSERT_TRUE(daemon_.Start());
  // After the daemon's start only the cache directory remains, and the kept cache entry inside it
  // is not removed.
  EXPECT_EQ(Cmd({"ls", "-A", "/var/lib/vesk/build"}), "cache\n");
  ExpectNoBuildLeft();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(BuildLeftoversTest, TheCacheKeepsTheNewestStepsWithinItsBound) {
  // The bound is read by the daemon at its start; the variable is unset right after, so only this
  // daemon gets it.
  ASSERT_EQ(setenv("VESK_BUILD_CACHE_MAX_BYTES", "7500", 1), 0);
  ASSERT_TRUE(daemon_.Start());
  ASSERT_EQ(unsetenv("VESK_BUILD_CACHE_MAX_BYTES"), 0);
  // Each COPY adds 1000 bytes to the tree of the step before it, so the four cached trees weigh
  // 1000, 2000, 3000 and 4000 bytes.
  const std::string dir = Context("bounded", {{"Dockerfile",
                                               "FROM scratch\nCOPY a /a\nCOPY b /b\n"
                                               "COPY c /c\nCOPY d /d\n"},
                                              {"a", std::string(1000, 'a')},
                                              {"b", std::string(1000, 'b')},
                                              {"c", std::string(1000, 'c')},
                                              {"d", std::string(1000, 'd')}});
  auto built = Build(dir, {"-name", "bounded"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // Trees of 1000 to 4000 bytes, 10000 in all: the two oldest go.
  EXPECT_EQ(Cmd({"sh", "-c",
                 "for f in /var/lib/vesk/build/cache/*/bytes; do cat \"$f\"; echo; done | sort"}),
            "3000\n4000\n");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(BuildTest, AClientThatLeavesEndsItsBuild) {
  const std::string dir =
      Context("left", {{"Dockerfile", "FROM base\nRUN echo started; sleep 60\n"}});
  // The client is ended after 1500 ms, well before the step's 60 s sleep ends.
  testing::Background client(dir, {"build", "-name", "left"}, std::chrono::milliseconds(1500));
  const auto done = client.Wait();  // ended by its time limit, the build still running
  EXPECT_FALSE(done.ok());
  // The daemon ends the step and removes the build's directories at once, not after 60 s.
  std::string work = "?";
  // Polls every 10 ms, up to 500 times (about 5 s), until the work directory has no entry left; a
  // cleanup that waited for the sleep would leave it non-empty.
  for (int i = 0; i < 500 && !work.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    work = Cmd({"find", "/var/lib/vesk/build/work", "-mindepth", "1", "-maxdepth", "1"});
  }
  EXPECT_EQ(work, "");
  EXPECT_EQ(Owner(Tree("left")), "missing");
  ExpectNoBuildLeft();
}

}  // namespace
}  // namespace vesk
