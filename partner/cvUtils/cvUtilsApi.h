/*
 * Exports cvUtils symbols by giving them default visibility.
 */
#pragma once
#define CVUTILS_API __attribute__((visibility("default")))
