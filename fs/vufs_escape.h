// Escaping of entry names for listing records and paths.
//
// A name a volume holds may contain ',' or ';'
// (other systems allow them), which would end a record and which paths
// refuse; records carry such a name escaped, and paths reach the entry by
// the escaped name: ',' is "%2C", ';' is "%3B" and '%' itself "%25". A name
// without those three characters is its own escaped form. Unescaping turns
// exactly those three sequences back (hex digits in either case) and keeps
// any other '%' as it is, so a path typed with a bare '%' still works; only
// a name that holds one of the sequences literally must be written with its
// '%' escaped.
#pragma once
#include <string>
#include <string_view>

std::string vufs_name_escape(std::string_view name);
std::string vufs_name_unescape(std::string_view name);
