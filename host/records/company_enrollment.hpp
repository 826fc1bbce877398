// The company enrolment record lives with the other enrolment records.
#pragma once

#include "host/records/enrollment.hpp"
