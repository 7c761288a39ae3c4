/*
 * Runs an external command in the background under a time limit. start_alarm_command hands the
 * arguments to a detached thread and returns at once; on that thread run_to_end spawns the child,
 * throws away what it prints, then kills and reaps it. The caller gets no result, so a failed
 * start shows up only in the log.
 */
#include "stream/alarm_command.h"

#include <unistd.h>

#include <thread>
#include <variant>

#include "stream/child_process.h"
#include "stream/log.h"
#include "stream/net.h"
#include "stream/text_fill.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

void run_to_end(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto spawned = spawn_child(program, argv);
    if (auto* failure = std::get_if<SpawnError>(&spawned)) {
        log_line(fill_text("[Alarma] No se pudo ejecutar {}: {}\n", program, failure->text));
        return;
    }
    ChildProcess child = std::move(std::get<ChildProcess>(spawned));
    // Closing our end gives a command that reads standard input an immediate end of file, instead
    // of a wait for data that is never sent.
    child.stdin_fd.reset();
    // Both outputs are read to their end so the command never blocks on a
    // full pipe; the end of both means it has exited (or closed them).
    UniqueFd* open[] = {&child.stdout_fd, &child.stderr_fd};
    // One deadline covers both streams: with a limit of 5000 ms, if stdout ends after 3000, stderr
    // has 2000 left.
    const auto deadline = Clock::now() + limit;
    char sink[4096];
    for (UniqueFd* fd : open) {
        while (fd->valid()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            if (wait_readable(fd->get(), left) != WaitResult::ready ||
                ::read(fd->get(), sink, sizeof sink) <= 0) {
                fd->reset();
            }
        }
    }
    if (child.stdout_fd.valid() || child.stderr_fd.valid()) {
        log_line(fill_text("[Alarma] {} no terminó a tiempo: detenido\n", program));
    }
    kill_and_reap(child);
}

}  // namespace

void start_alarm_command(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    // run_to_end calls front() unchecked, so an empty list must stop here.
    if (argv.empty() || argv.front().empty()) return;
    try {
        std::thread(run_to_end, std::move(argv), limit).detach();
    } catch (...) {
        log_line("[Alarma] No se pudo iniciar el comando\n");
    }
}

}  // namespace kestrova
