#include "zyq/ipc/client.hpp"

#include <gtest/gtest.h>
