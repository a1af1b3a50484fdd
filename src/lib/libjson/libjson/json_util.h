// JSON texts and files into json-c values. json-c keeps its own allocator:
// values returned here are released with json_object_put.
#pragma once

struct json_object;

// Longest JSON text read from a file or standard input; a longer one is
// refused rather than grown without bound.
#define JSON_TEXT_MAX_SIZE 0x1000000u // 16 MiB

// Parses the file's whole text (read through the file layer). NULL when it
// cannot be opened or read, is longer than JSON_TEXT_MAX_SIZE, or does not
// parse (logged at dbg). json-c has a function of the plain name with other
// limits, hence the prefix.
struct json_object *kp_json_object_from_file(const char *path);

// Parses one JSON value from text, or with text NULL from standard input
// (read until a value is complete). Bytes after the value are ignored. On
// failure NULL, and *err (when given) gets json-c's static description.
struct json_object *parse_json(const char *text, const char **err);
