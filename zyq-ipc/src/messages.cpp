#include "zyq/ipc/client.hpp"
