// The fakes are header-only; this unit keeps the library target non-empty.
#include "test_support/fake_clock.h"
#include "test_support/fake_console.h"
#include "test_support/recording_runner.h"
#include "test_support/scripted_port.h"
