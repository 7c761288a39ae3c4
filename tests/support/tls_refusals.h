// The ways a source connection over TLS ends before any login, as a table
// that the TLS tests of each build run against a server serving TLS with a
// self-signed certificate made for "localhost" only. What the two TLS
// libraries say of a refused certificate differs; the rest is the program's.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "stream/source_login.h"

namespace kestrova::test {

struct TlsRefusal {
    const char* name;
    const char* host;
    bool tls_port;       // the server's TLS port, else its plain one
    TlsSettings tls;     // certificate "chosen": the server's own
    std::string status;  // its beginning
};

inline void PrintTo(const TlsRefusal& c, std::ostream* out) {
    *out << c.name;
}

// The TLS library's words for an unknown root and for a name the certificate
// does not carry; `missing_file` names a file that is not there.
inline std::vector<TlsRefusal> tls_refusals(const std::string& untrusted_root,
                                            const std::string& other_name,
                                            const std::string& missing_file) {
    const std::string refused = "Certificado del servidor no válido: ";
    return {
        {"SelfSignedAgainstTheSystemStore",
         "localhost",
         true,
         {true, ""},
         refused + untrusted_root},
        {"NameTheCertificateDoesNotCarry",
         "127.0.0.1",
         true,
         {true, "chosen"},
         refused + other_name},
        {"UnreadableCertificateFile",
         "localhost",
         true,
         {true, missing_file},
         refused + "no se pudo leer"},
        {"TlsToAPlainPort",
         "127.0.0.1",
         false,
         {true, "chosen"},
         "El servidor no habla TLS en ese puerto"},
        {"PlainToTheTlsPort",
         "127.0.0.1",
         true,
         {false, ""},
         "El servidor espera TLS en ese puerto"},
    };
}

}  // namespace kestrova::test
