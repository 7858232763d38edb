#include "orvanta/columnar/error.hpp"
