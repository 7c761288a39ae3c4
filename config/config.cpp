#include "config/config.h"

namespace kestrova {

std::string default_aac_coder() { return "twoloop"; }

}  // namespace kestrova
