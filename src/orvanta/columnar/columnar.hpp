#pragma once

// The columnar layer in one include: types, arrays, builders and record batches.
#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/columnar/types.hpp"
