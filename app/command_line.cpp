/*
 * Walks the argument list once from left to right, filling a CommandLine and giving up at the
 * first argument it can't accept. The usage and version texts are only built as strings here;
 * printing and exiting are left to the caller.
 */
#include "app/command_line.h"

#include "platform/files.h"

namespace kestrova {

std::variant<CommandLine, CommandLineError> parse_command_line(
    const std::vector<std::string>& args) {
    CommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--start") {
            line.start = true;
        } else if (a == "--version") {
            line.version = true;
        } else if (a == "--help" || a == "-h") {
            line.help = true;
        } else if (a == "--config-dir" || a.rfind("--config-dir=", 0) == 0) {
            std::string dir;
            if (a == "--config-dir") {
                // A trailing --config-dir is refused before ++i could read past the end.
                if (i + 1 == args.size())
                    return CommandLineError{"--config-dir necesita una carpeta"};
                // The next argument is taken whatever it looks like: `--config-dir --start` names
                // a folder `--start` and leaves the start flag unset.
                dir = args[++i];
            } else {
                // sizeof also counts the terminating zero, hence the minus one: 13 characters are
                // skipped, so `--config-dir=/tmp/a` gives `/tmp/a`.
                dir = a.substr(sizeof("--config-dir=") - 1);
            }
            if (dir.empty()) return CommandLineError{"--config-dir necesita una carpeta"};
            if (line.config_dir) return CommandLineError{"--config-dir dado dos veces"};
            line.config_dir = std::filesystem::absolute(path_from_utf8(dir));
        } else {
            return CommandLineError{"opción desconocida: " + a};
        }
    }
    return line;
}

std::string usage_text(const std::string& program) {
    return "Uso: " + program +
           " [opciones]\n"
           "\n"
           "  --start             sale al aire en cuanto el dispositivo de audio está listo\n"
           "  --config-dir DIR    usa DIR para settings.json y station.json\n"
           "                      (varias instancias a la vez, cada una con su carpeta)\n"
           "  --version           muestra la versión y termina\n"
           "  --help              muestra esta ayuda y termina\n";
}

std::string version_text() {
    return "Professional Audio Encoder " KESTROVA_VERSION "\n";
}

}  // namespace kestrova
