#include <modules/iam/vm_iam.h>
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
