#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace kestrova {

void set_current_thread_name(std::string_view name) {
    // The kernel refuses names longer than 15 bytes instead of cutting them.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kestrova
