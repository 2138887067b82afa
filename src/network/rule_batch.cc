#include "network/rule_batch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "network/iptables_client.h"
#include "util/process.h"

namespace vesk::network {
namespace {

// Whether args can be one line of a restore file: the append form, and words made only of
// characters that the restore reader takes literally (no quoting, comments or white space).
bool Joinable(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "-t" || args[2] != "-A") return false;
  for (const auto& word : args) {
    if (word.empty()) return false;
    for (const char c : word) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
                         c == '/' || c == '!' || c == ',';
      if (!plain) return false;
    }
  }
  return true;
}

struct Waiter {
  const std::vector<std::string>* args;
  std::optional<Status> result;
};

// Appends every rule of one table in one transaction; false when that failed as a whole.
bool RestoreTogether(const std::string& table, const std::vector<Waiter*>& waiters) {
  std::string input = "*" + table + "\n";
  for (const Waiter* w : waiters) {
    const auto& args = *w->args;
    for (std::size_t i = 2; i < args.size(); ++i)
      input += (i == 2 ? "" : " ") + args[i];
    input += "\n";
  }
  input += "COMMIT\n";
  process::Command cmd;
  cmd.argv = {"iptables-restore", "--noflush"};
  cmd.input = std::move(input);
  auto done = process::Run(cmd);
  return done && done->ok();
}

// Gives every waiter its result: one transaction per table when several wait, each one's own
// command when it waits alone or the joined transaction failed.
std::vector<Status> RunBatch(const std::vector<Waiter*>& batch) {
  std::map<std::string, std::vector<std::size_t>> tables;
  for (std::size_t i = 0; i < batch.size(); ++i)
    tables[(*batch[i]->args)[1]].push_back(i);
  std::vector<Status> results(batch.size());
  for (const auto& [table, members] : tables) {
    std::vector<Waiter*> group;
    for (const std::size_t i : members)
      group.push_back(batch[i]);
    if (group.size() > 1 && RestoreTogether(table, group)) continue;
    for (const std::size_t i : members)
      results[i] = RunIPTables(*batch[i]->args);
  }
  return results;
}

std::mutex mu;
std::condition_variable done_cv;
bool running = false;
std::vector<Waiter*> queue;

}  // namespace

Status AppendRule(const std::vector<std::string>& args) {
  if (!Joinable(args)) return RunIPTables(args);
  Waiter me{&args, std::nullopt};
  std::unique_lock lock(mu);
  queue.push_back(&me);
  // Whoever finds no run under way makes one for everything queued, itself included; the others
  // wait for a run to end and either find their result or make the next run.
  while (!me.result) {
    if (running) {
      done_cv.wait(lock);
      continue;
    }
    std::vector<Waiter*> batch;
    batch.swap(queue);
    running = true;
    lock.unlock();
    auto results = RunBatch(batch);
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i)
      batch[i]->result = std::move(results[i]);
    running = false;
    done_cv.notify_all();
  }
  return std::move(*me.result);
}

}  // namespace vesk::network
