// Precompiled header of the tests: the program's, with GoogleTest and GoogleMock.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
