#pragma once
// The runtime's version text, announced to the attach service and returned
// by the device API.

const char* vc_version(void);
