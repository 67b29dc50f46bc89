#include "ledger/amount.h"

#include <gtest/gtest.h>
