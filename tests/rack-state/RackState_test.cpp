// The saved rack document: hand-written documents with placeholders.
#include "StateFixture.h"

#include <gtest/gtest.h>
