// Apple-only header: what the code uses of it is declared in ../apple_sdk.h,
// which the macOS compile check puts in front of every source.
#pragma once
