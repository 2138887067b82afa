/*
 * Tests the client's command-line parser, which turns argument lists into daemon requests. Each
 * case runs from a fresh temporary directory with $PWD naming it. The encoded request is compared
 * as JSON with {cwd} replaced by that directory, or else the error message is compared. Further
 * tests cover how build finds its context and Dockerfile, the user named in a doctor request,
 * per-command help text, and how WorkingDirectory chooses between $PWD and the real current
 * directory, also once that directory is removed.
 */
#include "client/parse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/workdir.h"
#include "support/temp_dir.h"
#include "system/accounts.h"
#include "util/files.h"
#include "util/flags.h"

namespace vesk::client {
namespace {

// Runs each case from a fresh directory, with $PWD naming it as a shell would.
class InWorkDir : public ::testing::Test {
 protected:
  // canonical resolves symlinks in the temporary path, so cwd_ matches the text the parser reads
  // from the real current directory. $PWD is saved before being overwritten so TearDown can
  // restore or unset it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    cwd_ = std::filesystem::canonical(dir_.path()).string();
    const char* pwd = std::getenv("PWD");
    if (pwd != nullptr) saved_pwd_ = pwd;
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    ::setenv("PWD", cwd_.c_str(), 1);
  }
  // Changes back before restoring $PWD, so later tests neither run in nor name this case's
  // directory, which may already be removed.
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    if (saved_pwd_) {
      ::setenv("PWD", saved_pwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }

  vesk::testing::TempDir dir_;
  std::string cwd_;

 private:
  // Captured when the fixture is constructed, which happens before SetUp changes directory.
  std::filesystem::path saved_cwd_ = std::filesystem::current_path();
  // Empty when $PWD was unset, so TearDown unsets it rather than setting an empty value.
  std::optional<std::string> saved_pwd_;
};

struct ParseCase {
  std::vector<std::string> args;
  std::string want;  // the request's JSON ({cwd} stands for the directory), or the error text
};

// Replaces each occurrence. For example, both {cwd} markers in the kube generate case become the
// directory.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos; (pos = s.find(from)) != std::string::npos;)
    s.replace(pos, from.size(), to);
  return s;
}

class ParseTable : public InWorkDir {};

TEST_F(ParseTable, CommandLinesBecomeRequests) {
  // Paths given relative to the directory become absolute: -file out/web.tar becomes
  // {cwd}/out/web.tar, /srv/./web.tar is cleaned to /srv/web.tar, and the drive paths
  // C:\Users\me\web.tar and d:/x/oci map under /mnt/c and /mnt/d. volume delete -path keeps
  // rel/dir exactly as given. -arg splits at its first '=', so B=x=y keeps x=y as the value. A
  // -time of 10 and a -tail of -1 leave no key in the request.
  const ParseCase cases[] = {
      {{}, "Usage: vesk <up|down|ps|logs|exec|volume|image>"},
      {{"up"}, R"({"op":"UP","path":"{cwd}"})"},
      {{"up", "-wait"}, R"({"op":"UP","path":"{cwd}","wait":true})"},
      {{"up", "-no-build"}, R"({"op":"UP","path":"{cwd}","no_build":true})"},
      {{"build", "-name", "web"}, R"({"op":"BUILD","name":"web"})"},
      {{"build", "-name", "web", "-arg", "A=1", "--arg=B=x=y", "-target", "t", "-no-cache", "ctx"},
       R"({"op":"BUILD","name":"web","build_args":["A=1","B=x=y"],"target":"t","no_cache":true})"},
      {{"build", "-prune"}, R"({"op":"BUILD","prune":true})"},
      {{"build"}, "image name required (-name)"},
      {{"build", "-name", "w", "-arg", "X"}, R"(build argument "X" is not of the form KEY=VALUE)"},
      {{"build", "-name", "w", "-arg"}, "flag needs an argument: -arg"},
      {{"build", "-name", "w", "a", "b"}, R"(unexpected argument "b" (see: vesk build -h))"},
      {{"image", "import", "-name", "r", "-rootfs", "r.tar", "-cmd", R"(["sh", "-c"])"},
       R"({"op":"IMAGE_IMPORT","path":"{cwd}/r.tar","name":"r","cmd":["sh","-c"],"rootfs":true})"},
      {{"up", "ignored", "-x"}, R"(unexpected argument "ignored" (see: vesk up -h))"},
      {{"up", "-x"}, "flag provided but not defined: -x"},
      {{"ps", "all"}, R"(unexpected argument "all" (see: vesk ps -h))"},
      {{"ps"}, R"({"op":"PS"})"},
      {{"ps", "-a"}, R"({"op":"PS","all":true})"},
      {{"ps", "-a", "-q"}, R"({"op":"PS","all":true,"quiet":true})"},
      {{"inspect", "-name", "web"}, R"({"op":"INSPECT","path":"{cwd}","name":"web"})"},
      {{"rm", "-hash", "abc"}, R"({"op":"RM","path":"{cwd}","hash":"abc"})"},
      {{"rm", "-hash", "a", "-name", "b"}, "use either -hash or -name"},
      {{"PS"}, R"(unknown command "PS")"},
      {{"start"}, R"(unknown command "start")"},
      {{"we\"ird\n"}, R"(unknown command "we\"ird\n")"},

      {{"down"}, R"({"op":"DOWN","path":"{cwd}"})"},
      {{"down", "-name", "web"}, R"({"op":"DOWN","path":"{cwd}","name":"web"})"},
      {{"down", "--hash=abc123"}, R"({"op":"DOWN","path":"{cwd}","hash":"abc123"})"},
      {{"down", "-hash", "a", "-name", "b"}, "use either -hash or -name"},
      {{"down", "-type", "x"}, "flag provided but not defined: -type"},
      // A name in the place of a flag would otherwise stop the whole project of the directory.
      {{"down", "web"},
       R"(unexpected argument "web" (to stop a container by name: vesk down -name web))"},
      {{"down", "-name", "web", "now"},
       R"(unexpected argument "now" (to stop a container by name: vesk down -name now))"},

      // The grace period goes only when it is not the daemon's default.
      {{"down", "-time", "0"}, R"({"op":"DOWN","path":"{cwd}","time":0})"},
      {{"down", "-name", "web", "-time=3"},
       R"({"op":"DOWN","path":"{cwd}","name":"web","time":3})"},
      {{"down", "-time", "10"}, R"({"op":"DOWN","path":"{cwd}"})"},
      {{"down", "-time", "-1"}, "time must be 0 or more seconds"},
      {{"restart"}, R"({"op":"RESTART","path":"{cwd}"})"},
      {{"restart", "-hash", "abc", "-time", "1"},
       R"({"op":"RESTART","path":"{cwd}","hash":"abc","time":1})"},
      {{"restart", "-hash", "a", "-name", "b"}, "use either -hash or -name"},
      {{"restart", "web"},
       R"(unexpected argument "web" (to restart a container by name: vesk restart -name web))"},

      {{"logs"}, R"({"op":"LOGS","path":"{cwd}","type":"output"})"},
      {{"logs", "-name", "web", "-type", "daemon"},
       R"({"op":"LOGS","path":"{cwd}","name":"web","type":"daemon"})"},
      {{"logs", "-hash", "abc"}, R"({"op":"LOGS","path":"{cwd}","hash":"abc","type":"output"})"},
      {{"logs", "-type", "stderr"}, "type must be output or daemon"},
      {{"logs", "-type="}, "type must be output or daemon"},
      {{"logs", "-type", "Output"}, "type must be output or daemon"},
      {{"logs", "-hash", "a", "-name", "b", "-type", "bad"}, "use either -hash or -name"},
      {{"logs", "web"},
       R"(unexpected argument "web" (for a container by name: vesk logs -name web))"},
      {{"logs", "-follow", "-tail", "20"},
       R"({"op":"LOGS","path":"{cwd}","type":"output","follow":true,"tail":20})"},
      {{"logs", "-tail=0", "-type", "daemon"},
       R"({"op":"LOGS","path":"{cwd}","type":"daemon","tail":0})"},
      {{"logs", "-tail", "-1"}, R"({"op":"LOGS","path":"{cwd}","type":"output"})"},
      {{"logs", "-previous", "-name", "web"},
       R"({"op":"LOGS","path":"{cwd}","name":"web","type":"output","previous":true})"},
      {{"logs", "-follow=false"}, R"({"op":"LOGS","path":"{cwd}","type":"output"})"},
      {{"logs", "-follow", "-previous"}, "use either -follow or -previous"},
      {{"logs", "-tail", "ten"}, R"(invalid value "ten" for flag -tail: parse error)"},
      {{"logs", "-follow=yes"}, R"(invalid boolean value "yes" for -follow: parse error)"},

      {{"exec", "-name", "web", "ls", "-la"}, R"({"op":"EXEC","name":"web","cmd":["ls","-la"]})"},
      {{"exec", "--hash=abc", "--", "--version"},
       R"({"op":"EXEC","hash":"abc","cmd":["--version"]})"},
      {{"exec", "-name", "web", "--", "sh", "-c", "echo <a> & \"b\""},
       R"({"op":"EXEC","name":"web","cmd":["sh","-c","echo \u003ca\u003e \u0026 \"b\""]})"},
      {{"exec", "-name", "web"}, "usage: vesk exec -name NAME -- command [args...]"},
      {{"exec", "-name", "web", "--"}, "usage: vesk exec -name NAME -- command [args...]"},
      {{"exec", "ls"}, "usage: vesk exec -name NAME -- command [args...]"},
      {{"exec", "-hash", "a", "-name", "b", "--", "ls"},
       "usage: vesk exec -name NAME -- command [args...]"},
      {{"exec", "-name"}, "flag needs an argument: -name"},
      {{"exec", "-it", "-name", "web", "--", "sh"},
       R"({"op":"EXEC","name":"web","cmd":["sh"],"interactive":true})"},
      // A boolean never takes the next word: here it is the command.
      {{"exec", "-name", "web", "-it", "true"},
       R"({"op":"EXEC","name":"web","cmd":["true"],"interactive":true})"},

      {{"image"}, "usage: vesk image <list|pull|delete>"},
      {{"image", "list"}, R"({"op":"IMAGE_LIST"})"},
      {{"image", "list", "-a"}, "flag provided but not defined: -a"},
      {{"image", "pull", "-name", "alpine", "latest"},
       R"(unexpected argument "latest" (see: vesk image pull -h))"},
      {{"image", "pull", "-name", "alpine:3.19"}, R"({"op":"IMAGE_PULL","name":"alpine:3.19"})"},
      {{"image", "pull", "alpine"}, "image name required (-name)"},
      {{"image", "delete", "--name=alpine"}, R"({"op":"IMAGE_DELETE","name":"alpine"})"},
      {{"image", "delete"}, "image name required (-name)"},
      {{"image", "rm"}, R"(unknown image command "rm")"},
      {{"image", "import", "-name", "web", "-ref", "nginx:1.25"},
       R"({"op":"IMAGE_IMPORT","name":"web","ref":"nginx:1.25"})"},
      {{"image", "import", "-name", "web", "-file", "out/web.tar", "-replace"},
       R"({"op":"IMAGE_IMPORT","path":"{cwd}/out/web.tar","name":"web","replace":true})"},
      {{"image", "import", "-replace=false", "-name", "web", "-file", "/srv/./web.tar"},
       R"({"op":"IMAGE_IMPORT","path":"/srv/web.tar","name":"web"})"},
      // As typed in a Windows console and passed on by vesk.exe.
      {{"image", "import", "-name", "web", "-file", "C:\\Users\\me\\web.tar"},
       R"({"op":"IMAGE_IMPORT","path":"/mnt/c/Users/me/web.tar","name":"web"})"},
      {{"image", "import", "-name", "web", "-file", "d:/x/oci"},
       R"({"op":"IMAGE_IMPORT","path":"/mnt/d/x/oci","name":"web"})"},
      {{"image", "import", "-ref", "nginx"}, "image name required (-name)"},
      {{"image", "import", "-name", "my/web", "-ref", "nginx"},
       R"(image name "my/web" is not allowed (letters, digits, '.', '_', '-'))"},
      {{"image", "import", "-name", "web"}, "specify the image with -ref or -file, not both"},
      {{"image", "import", "-name", "web", "-ref", "a", "-file", "b"},
       "specify the image with -ref or -file, not both"},
      {{"image", "import", "-name", "web", "-replace=maybe"},
       R"(invalid boolean value "maybe" for -replace: parse error)"},
      {{"image", "LIST"}, R"(unknown image command "LIST")"},
      {{"image", "push", "-name", "web", "-ref", "127.0.0.1:5000/team/web:2"},
       R"({"op":"IMAGE_PUSH","name":"web","ref":"127.0.0.1:5000/team/web:2"})"},
      {{"image", "push", "-name", "web"}, "registry reference required (-ref)"},
      {{"image", "push", "-ref", "x/y:1"}, "image name required (-name)"},
      {{"image", "save", "-name", "web", "-file", "out/web.tar"},
       R"({"op":"IMAGE_SAVE","path":"{cwd}/out/web.tar","name":"web","type":"docker-archive"})"},
      {{"image", "save", "-name", "web", "-file", "C:\\x\\web.tar", "-format", "oci-archive"},
       R"({"op":"IMAGE_SAVE","path":"/mnt/c/x/web.tar","name":"web","type":"oci-archive"})"},
      {{"image", "save", "-name", "web", "-file", "w.tar", "-format", "tgz"},
       "unknown archive format tgz (docker-archive or oci-archive)"},
      {{"image", "save", "-name", "web"}, "archive path required (-file)"},

      {{"kube", "generate"}, R"({"op":"KUBE_GENERATE","path":"{cwd}"})"},
      {{"kube", "generate", "-registry", "127.0.0.1:5000/team", "-o", "k8s", "-f", "compose.yaml"},
       R"({"op":"KUBE_GENERATE","path":"{cwd}","ref":"127.0.0.1:5000/team","file":"{cwd}/compose.yaml","out":"{cwd}/k8s"})"},
      {{"kube"}, "usage: vesk kube generate [-f compose.yaml] [-registry PREFIX] [-o DIR]"},
      {{"kube", "apply"},
       "usage: vesk kube generate [-f compose.yaml] [-registry PREFIX] [-o DIR]"},
      {{"kube", "generate", "extra"},
       R"(unexpected argument "extra" (see: vesk kube generate -h))"},

      {{"volume"}, "usage: vesk volume <list|delete>"},
      {{"volume", "list"}, R"({"op":"VOLUME_LIST"})"},
      {{"volume", "list", "data"}, R"(unexpected argument "data" (see: vesk volume list -h))"},
      {{"volume", "delete", "-name", "a", "b"},
       R"(unexpected argument "b" (see: vesk volume delete -h))"},
      {{"volume", "delete", "-name", "data"}, R"({"op":"VOLUME_DELETE","name":"data"})"},
      {{"volume", "delete", "-path", "rel/dir"}, R"({"op":"VOLUME_DELETE","path":"rel/dir"})"},
      {{"volume", "delete"}, "specify the volume with -name or -path, not both"},
      {{"volume", "delete", "-name", "a", "-path", "/b"},
       "specify the volume with -name or -path, not both"},
      {{"volume", "prune"}, R"(unknown volume command "prune")"},
  };
  // Every case parses from the same directory, cwd_, set up once for this test.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StringStream diag;
    // Only the returned request or error is compared; what parse writes to diag is not checked
    // here.
    const Result<Request> request = parse(c.args, diag);
    const std::string got = request ? Encode(*request) : request.error().message();
    EXPECT_EQ(got, Replace(c.want, "{cwd}", cwd_));
  }
}

// The daemon checks whether the asking user belongs to group vesk, so the request names them.
TEST_F(ParseTable, BuildFindsItsContextAndDockerfile) {
  // current_path is the canonical directory SetUp changed into, the same text as cwd_.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_TRUE(files::MkdirAll(cwd + "/only-containerfile"));
  // Only this directory holds a Containerfile. The other contexts have neither file yet expect
  // .../Dockerfile, so Dockerfile is the name used when none is found, while here the
  // Containerfile is picked.
  ASSERT_TRUE(files::Write(cwd + "/only-containerfile/Containerfile", "FROM x\n"));
  struct Case {
    std::vector<std::string> args;
    std::string context, dockerfile;
  };
  // Examples: a trailing slash is dropped from /abs/ctx/. A relative -file such as df/One resolves
  // against the working directory, not the context /ctx, giving {cwd}/df/One. An absolute -file is
  // kept as given.
  const Case cases[] = {
      {{"-name", "w"}, cwd, cwd + "/Dockerfile"},
      {{"-name", "w", "sub/dir"}, cwd + "/sub/dir", cwd + "/sub/dir/Dockerfile"},
      {{"-name", "w", "/abs/ctx/"}, "/abs/ctx", "/abs/ctx/Dockerfile"},
      {{"-name", "w", "-file", "/elsewhere/Df", "ctx"}, cwd + "/ctx", "/elsewhere/Df"},
      {{"-name", "w", "-file", "df/One", "/ctx"}, "/ctx", cwd + "/df/One"},
      {{"-name", "w", "only-containerfile"},
       cwd + "/only-containerfile",
       cwd + "/only-containerfile/Containerfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case is a build command, with its flags and context placed after the command name.
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StringStream diag;
    auto request = parse(args, diag);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->context, c.context);
    EXPECT_EQ(request->dockerfile, c.dockerfile);
  }
}

TEST_F(ParseTable, DoctorNamesTheAskingUser) {
  StringStream diag;
  const Result<Request> request = parse({"doctor"}, diag);
  ASSERT_TRUE(request);
  // When UserName has no value, the request is expected to carry the numeric uid as the name.
  const std::string user = system::UserName(getuid()).value_or(std::to_string(getuid()));
  EXPECT_EQ(Encode(*request), R"({"op":"DOCTOR","name":")" + user + R"("})");
}

// Help goes to the third stream, not diag. Each expected text only has to appear somewhere in it,
// so a case names just the part that sets its command apart, such as down's -time with value name
// seconds and default 10.
TEST_F(ParseTable, EachCommandHelpNamesItsOwnFlags) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"down", "-h"},
       "Usage: vesk down [-hash ID | -name NAME] [-time SECONDS]\n\n"
       "Stop the containers of the current directory's project, or the one named by -hash or\n"
       "-name, and remove them. Each program gets up to 10 s (or -time) to end before it is\n"
       "killed; -time 0 kills at once.\n\n"
       "Flags:\n  -hash string\n    \tcontainer id\n  -name string\n    \tcontainer name\n"
       "  -time seconds\n    \tseconds from the stop signal to the kill; 0 kills at once "
       "(default 10)\n"},
      {{"logs", "-help"},
       "Flags:\n  -follow\n    \tprint new lines as they are written, until the container ends\n"
       "  -hash string\n    \tcontainer id\n  -name string\n    \tcontainer name\n"
       "  -previous\n    \tthe logs of the last container of the project (or name) that ended\n"
       "  -tail N\n    \tprint only the last N lines; -1 prints all (default -1)\n"
       "  -type string\n    \toutput or daemon (default \"output\")\n"},
      {{"exec", "--help"}, "  -it\n    \tinteractive: a terminal for the command"},
      {{"up", "-h"}, "Usage: vesk up [-wait] [-no-build]\n\nStart the project"},
      {{"build", "-h"},
       "  -no-cache\n    \tdo every step again\n  -prune\n    \tempty the build cache\n"},
      {{"image", "pull", "-h"}, "Usage: vesk image pull -name NAME\n"},
      {{"image", "delete", "-h"}, "Flags:\n  -name string\n    \timage name\n"},
      {{"image", "-h"}, "Usage: vesk image <list|pull|delete>\n"},
      {{"image", "import", "-h"},
       "Flags:\n  -cmd string\n    \twith -rootfs: the image's command, a JSON list\n"
       "  -file string\n    \tdocker-archive, OCI layout or oci-archive path\n"
       "  -name string\n    \timage name\n  -ref string\n    \tregistry reference "
       "(host/repository:tag)\n  -replace\n    \treplace an existing image of that name\n"
       "  -rootfs string\n    \ta plain root tarball (plain, gzip or zstd)\n"},
      {{"volume", "delete", "-h"},
       "Flags:\n  -name string\n    \tvolume name\n  -path string\n    \tvolume path\n"},
  };
  for (const auto& [args, part] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    StringStream diag;
    StringStream help;
    const Result<Request> request = parse(args, diag, help);
    ASSERT_FALSE(request);
    // Help is reported as an error that matches ErrHelp, which is how it differs from a real
    // failure.
    EXPECT_TRUE(request.error().Is(flags::ErrHelp()));
    EXPECT_NE(help.str().find(part), std::string::npos) << help.str();
    EXPECT_EQ(diag.str(), "");
  }
}

class WorkDirTest : public InWorkDir {};

// $PWD is used only when it is absolute and resolves to the current directory. The symlink is
// returned as written, while another directory, ".", a missing path or an unset variable all give
// the canonical cwd_.
TEST_F(WorkDirTest, PrefersPwdOnlyWhenItNamesTheCurrentDirectory) {
  const std::string link = dir_.Join("link");
  const std::string other = dir_.Join("other");
  // link points at cwd_, so it names the same directory by another path.
  std::filesystem::create_directory_symlink(cwd_, link);
  std::filesystem::create_directory(other);
  const struct {
    const char* label;
    std::optional<std::string> pwd;
    std::string want;
  } cases[] = {
      {"SymlinkToHere", link, link}, {"AnotherDirectory", other, cwd_},
      {"Relative", ".", cwd_},       {"Missing", dir_.Join("gone"), cwd_},
      {"Unset", std::nullopt, cwd_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.pwd) {
      ::setenv("PWD", c.pwd->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
    // Only $PWD changes between cases; the process stays in cwd_ throughout.
    const Result<std::string> wd = WorkingDirectory();
    ASSERT_TRUE(wd) << wd.error().message();
    EXPECT_EQ(*wd, c.want);
  }
}

// rmdir succeeds because this fresh directory is empty and it is the current one. Every command,
// even an unknown one, then fails with the same getwd message, so the working directory is read
// before the command is looked up.
TEST_F(WorkDirTest, RemovedDirectoryFailsEveryCommand) {
  ASSERT_EQ(::rmdir(cwd_.c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"up"}, {"ps"}, {"image", "list"}, {"nonsense"}}) {
    StringStream diag;
    const Result<Request> request = parse(args, diag);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), "getwd: no such file or directory");
  }
}

}  // namespace
}  // namespace vesk::client
