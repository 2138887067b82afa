/*
 * Builds every help text from one table of commands and contacts nothing. Each entry holds a
 * command word, a synopsis, a one-line brief and a longer summary. GeneralHelp lists, in table
 * order, the entries that have a brief. CommandHelp finds an entry by its exact command word and
 * appends the flag set's defaults; an unknown word gets the overview instead. A command appears in
 * both texts only through its entry here, while its flags come only from the FlagSet the parser
 * built.
 */
#include "client/help.h"

#include <fmt/format.h>

#include <array>

#include "util/version.h"

namespace vesk::client {
namespace {

// One command's help texts; every field views a string literal, so the table needs no storage of
// its own.
struct Entry {
  std::string_view command;
  // Printed after "Usage: ", which is 7 characters; the build synopsis holds a second line
  // indented by 7 spaces so it lines up under the first.
  std::string_view synopsis;
  // An empty brief keeps the entry out of the overview; the group words image, kube and volume use
  // this, so only their subcommands are listed there.
  std::string_view brief;    // the overview's line
  // Printed under the synopsis by CommandHelp, also for the group words, whose help ParseGroupHelp
  // in parse.cc asks for.
  std::string_view summary;  // the command's own help
};

// The order here is the order of the overview, and CommandHelp takes the first entry whose word
// matches, so each command word should appear once. Subcommand entries are keyed by both words
// joined by one space ("image pull"), which is the string the parser passes as the command.
constexpr std::array kCommands = {
    Entry{"up", "vesk up [-wait] [-no-build]", "start the project of the current directory",
          "Start the project of the current directory, as its VeskFile describes it. With -wait\n"
          "and a HEALTHCHECK, return only once the container is healthy, or fail with the last\n"
          "check's output when it turns unhealthy or ends. A VeskFile with BUILD DIR has its\n"
          "image built from DIR's Dockerfile first (steps that did not change come from the\n"
          "build cache); -no-build starts the image as it is."},
    Entry{"ps", "vesk ps [-a] [-q]", "list the running containers (-a: and the ended ones)",
          "List the running containers. With -a, the ended ones too (those whose logs are kept\n"
          "for logs -previous), with a STATUS column and the full ID; -q prints the IDs only."},
    Entry{"stats", "vesk stats [-hash ID | -name NAME] [-no-stream]",
          "show what running containers use",
          "Show each running container's CPU, memory, pids, network and block I/O (or one\n"
          "container's, by -hash or -name). On a terminal the table is refreshed every second\n"
          "until interrupted; in a pipe, or with -no-stream, one table is printed."},
    Entry{"inspect", "vesk inspect [-hash ID | -name NAME]",
          "print a container's record and state as JSON",
          "Print one container's record and state, running or ended, as JSON: its status and\n"
          "exit status, ports and volumes. Without -hash or -name: the container of the current\n"
          "directory's project (the last one that ended when none runs)."},
    Entry{"rm", "vesk rm [-hash ID | -name NAME]", "remove an ended container and its logs",
          "Remove an ended container's entry with its retained logs (a running one is refused).\n"
          "Without -hash or -name: the last ended container of the current directory."},
    Entry{"down", "vesk down [-hash ID | -name NAME] [-time SECONDS]",
          "stop the project's containers, or one container",
          "Stop the containers of the current directory's project, or the one named by -hash or\n"
          "-name, and remove them. Each program gets up to 10 s (or -time) to end before it is\n"
          "killed; -time 0 kills at once."},
    Entry{"restart", "vesk restart [-hash ID | -name NAME] [-time SECONDS]",
          "stop and start a project again",
          "Stop the container named by -hash or -name (else those of the current directory's\n"
          "project), as down does, and start its project again with the same name, volumes and\n"
          "ports."},
    Entry{"logs",
          "vesk logs [-hash ID | -name NAME] [-type output|daemon] [-follow] [-tail N] [-previous]",
          "print, follow or tail a container's logs",
          "Print a container's output (or, with -type daemon, what the daemon logged about it).\n"
          "Without -hash or -name: the container of the current directory's project."},
    Entry{"exec", "vesk exec [-it] (-hash ID | -name NAME) [--] command [args...]",
          "run a command in a running container",
          "Run a command inside a running container, with the container's root, working\n"
          "directory and environment. With -it the command gets a terminal and your input."},
    Entry{"doctor", "vesk doctor", "ask the daemon to check the host",
          "Ask the running daemon to check the host: one line per check, OK, WARN or FAIL,\n"
          "with the fix for each problem. Exit status 1 when a check fails."},
    Entry{"compose",
          "vesk compose [-f FILE]... [-p NAME] <up|down|ps|logs|restart|config> [flags] "
          "[SERVICE...]",
          "run the services of a compose file",
          "Run the services of the compose file in the current directory (compose.yaml,\n"
          "compose.yml, docker-compose.yaml or docker-compose.yml, or each -f in turn, merged):\n"
          "up [-wait] [SERVICE...] starts them in dependency order, down [-v] [-time S] stops\n"
          "them in reverse, ps [-a], logs [-follow] [-tail N] [SERVICE...], restart [SERVICE...],\n"
          "config [-format json|yaml] prints the model. A key that cannot be run as written is\n"
          "refused, with every such key listed, before anything starts."},
    Entry{"build",
          "vesk build -name NAME [-file PATH] [-arg KEY=VALUE]... [-target STAGE] [-no-cache] "
          "[DIR]\n       vesk build -prune",
          "build an image from a Dockerfile",
          "Build the image NAME from DIR's Dockerfile (or Containerfile; default the current\n"
          "directory) and the files of DIR, leaving out what DIR/.dockerignore names. Steps that\n"
          "did not change are taken from the build cache; -prune empties it."},
    Entry{"image", "vesk image <list|pull|delete>", "", "Manage the local images."},
    Entry{"image list", "vesk image list", "list the local images", "List the local images."},
    Entry{"image pull", "vesk image pull -name NAME", "pull an image from the registry",
          "Pull an image from the registry."},
    Entry{"image delete", "vesk image delete -name NAME", "delete a local image",
          "Delete a local image."},
    Entry{"image import",
          "vesk image import -name NAME (-ref REFERENCE | -file PATH | -rootfs FILE [-cmd JSON]) "
          "[-replace]",
          "import an image from any registry or an archive",
          "Import an image from any registry reference (host/repository:tag or @sha256:...;\n"
          "without a host, the public default registry) or from a docker-archive, OCI layout\n"
          "or oci-archive, converted so that vesk up runs it. -rootfs takes a plain root\n"
          "tarball (plain, gzip or zstd) with -cmd '[\"...\"]' as its command."},
    Entry{"image push", "vesk image push -name NAME -ref REFERENCE",
          "push a local image to any registry",
          "Push a local image to a registry reference (host/repository:tag), with the same\n"
          "credentials and CA as a pull. Blobs the registry already holds are not uploaded again."},
    Entry{"image save",
          "vesk image save -name NAME -file OUT.tar [-format docker-archive|oci-archive]",
          "write a local image to an archive",
          "Write a local image to an archive that podman load and vesk image import -file read\n"
          "(docker-archive by default)."},
    Entry{"kube", "vesk kube generate [-f compose.yaml] [-registry PREFIX] [-o DIR]", "",
          "Describe the project for a Kubernetes cluster."},
    Entry{"kube generate", "vesk kube generate [-f compose.yaml] [-registry PREFIX] [-o DIR]",
          "write Kubernetes documents for the project",
          "Write a Deployment, a Service for the published ports and a PersistentVolumeClaim per\n"
          "named volume for the current directory's project. With -registry, the project's image\n"
          "(its base image with the COPY folder baked in) is pushed there and named by digest.\n"
          "Without -o the documents are printed."},
    Entry{"volume", "vesk volume <list|delete>", "", "Manage the volumes."},
    Entry{"volume list", "vesk volume list", "list the volumes", "List the volumes."},
    Entry{"volume delete", "vesk volume delete (-name NAME | -path PATH)", "delete a volume",
          "Delete a volume."},
};

}  // namespace

// Only these exact spellings count; "-he", "--h" or "help" are not help flags here.
bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--help";
}

// Rebuilt from kCommands on each call, with a fixed header and footer around the list.
std::string GeneralHelp() {
  std::string out =
      "Usage: vesk <command> [flags] [arguments]\n"
      "\n"
      "Commands:\n";
  // {:<15} pads the word to 15 columns. The longest listed words, "kube generate" and "volume
  // delete", have 13 characters, so every brief starts at the same column, at least two spaces
  // after its word.
  for (const Entry& e : kCommands) {
    if (!e.brief.empty()) out += fmt::format("  {:<15}{}\n", e.command, e.brief);
  }
  out +=
      "\n"
      "Run \"vesk help COMMAND\" or \"vesk COMMAND -h\" for a command's flags;\n"
      "\"vesk --version\" prints the version.\n";
  return out;
}

// Linear search by exact match on the command word; the flag set is only read, for its defaults.
std::string CommandHelp(std::string_view command, const flags::FlagSet& fs) {
  for (const Entry& e : kCommands) {
    if (e.command != command) continue;
    std::string out = fmt::format("Usage: {}\n\n{}\n", e.synopsis, e.summary);
    // When Defaults() gives nothing, the Flags heading is left out rather than printed empty.
    const std::string defaults = fs.Defaults();
    if (!defaults.empty()) out += "\nFlags:\n" + defaults;
    return out;
  }
  // An unknown word is not an error: the caller still gets the overview.
  return GeneralHelp();
}

// Version() supplies the version part; the text ends in a newline so it can be written as it is.
std::string VersionText() {
  return fmt::format("vesk version {}\n", Version());
}

}  // namespace vesk::client
