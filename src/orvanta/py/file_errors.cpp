/*
 * Throws a file-format error as OrvantaRaise: the Io kind becomes FileError, others InvalidInput,
 * with the display text.
 */
#include "orvanta/py/file_errors.hpp"

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

void raise_block_file_error(const io::FileFormatError& error) {
    const ErrorClass cls = error.kind() == io::FileFormatError::Kind::Io ? ErrorClass::FileError : ErrorClass::InvalidInput;
    throw OrvantaRaise{cls, error.display()};
}

}  // namespace orvanta::py
