// Symbol visibility of the Quarn libraries.
// Both libraries are built with hidden visibility; QUARN_EXPORT marks what
// they export. Header-only classes carry it too, so that their type
// information is one across the libraries and the application.
#pragma once

#define QUARN_EXPORT __attribute__((visibility("default")))
