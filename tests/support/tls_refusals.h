// How a source connection over TLS ends, as a table that the TLS tests of
// each build run against their fixture: a server serving TLS with a
// self-signed certificate made for "localhost" only (on 127.0.0.1 and ::1),
// a server whose "localhost" certificate an intermediate signed (it sends the
// intermediate, not the root: tests/support/make_tls_chain.sh), and a server
// that speaks TLS 1.1 and nothing later. Every case but one ends before any
// login; what the two TLS libraries say of a refused certificate differs,
// the rest is the program's.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "stream/source_login.h"

namespace kestrova::test {

// The fixture's listener a case connects to.
enum class TlsListener { plain, self_signed, chain, tls_1_1 };

struct TlsRefusal {
    const char* name;
    const char* host;
    TlsListener listener;
    TlsSettings tls;     // certificate "chosen": what the listener's certificate chains to
    bool on_air;         // the login goes through ("Connected"); else refused:
    std::string status;  // the error status's beginning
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
         TlsListener::self_signed,
         {true, ""},
         false,
         refused + untrusted_root},
        {"NameTheCertificateDoesNotCarry",
         "127.0.0.1",
         TlsListener::self_signed,
         {true, "chosen"},
         false,
         refused + other_name},
        {"UnreadableCertificateFile",
         "localhost",
         TlsListener::self_signed,
         {true, missing_file},
         false,
         refused + "no se pudo leer"},
        {"TlsToAPlainPort",
         "127.0.0.1",
         TlsListener::plain,
         {true, "chosen"},
         false,
         "El servidor no habla TLS en ese puerto"},
        {"PlainToTheTlsPort",
         "127.0.0.1",
         TlsListener::self_signed,
         {false, ""},
         false,
         "El servidor espera TLS en ese puerto"},
        // No certificate names an address with a zone id (here ::1 on the
        // loopback interface, index 1): a check that cannot be set refuses,
        // it never lets any trusted certificate through.
        {"AddressWithAZoneId",
         "::1%1",
         TlsListener::self_signed,
         {true, "chosen"},
         false,
         refused + "no se puede comprobar el nombre ::1%1"},
        // The chain runs from the server's certificate through the
        // intermediate it sent to the root in the chosen file.
        {"IntermediateSentByTheServer",
         "localhost",
         TlsListener::chain,
         {true, "chosen"},
         true,
         ""},
        {"ServerOfferingOnlyTls11",
         "localhost",
         TlsListener::tls_1_1,
         {true, "chosen"},
         false,
         "Error TLS: "},
    };
}

}  // namespace kestrova::test
