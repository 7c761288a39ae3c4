#include "station/alarm_command.h"

#include <array>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/text_fill.h"
#include "base/thread_body.h"
#include "platform/child_process.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(100);

void run_command(std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto started = ChildProcess::start(program, argv);
    if (auto* failure = std::get_if<StartError>(&started)) {
        log_line(fill_text("[Alarma] No se pudo ejecutar {}: {}\n", program, failure->text));
        return;
    }
    ChildProcess child = std::move(std::get<ChildProcess>(started));
    child.take_input().close();
    PipeReader errors = child.take_errors();
    // Both outputs are read to their end so the command never blocks on a
    // full pipe; the end of both means it has exited (or closed them).
    bool output_open = true;
    std::array<char, 4096> sink;
    const auto deadline = Clock::now() + limit;
    while ((output_open || errors.is_open()) && Clock::now() < deadline) {
        if (output_open) {
            output_open = child.read_output(sink, kSlice).status != ReadStatus::end;
        }
        if (errors.is_open() &&
            errors.read_within(sink, output_open ? std::chrono::milliseconds(0) : kSlice).status ==
                ReadStatus::end) {
            errors.close();
        }
    }
    if (output_open || errors.is_open()) {
        log_line(fill_text("[Alarma] {} no terminó a tiempo: detenido\n", program));
    }
    // Destroying the child kills what is left of it and reaps it.
}

void run_to_end(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    run_thread_body("alarm-command", [&] { run_command(argv, limit); });
}

}  // namespace

void start_alarm_command(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    if (argv.empty() || argv.front().empty()) return;
    try {
        std::thread(run_to_end, std::move(argv), limit).detach();
    } catch (...) {
        log_line("[Alarma] No se pudo iniciar el comando\n");
    }
}

}  // namespace kestrova
