#pragma once

// The columnar layer in one include.
#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/columnar/types.hpp"
#include "orvanta/columnar/c_data.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
