#include "zyq/common/json_reader.hpp"
#include "zyq/common/json_writer.hpp"

#include <gtest/gtest.h>
