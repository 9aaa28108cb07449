/*
 * Makes the exported functions visible from the shared library.
 */
#pragma once
#define CVAPI_API __attribute__((visibility("default")))
