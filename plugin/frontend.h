// The plugin's process entry: argument checks, the -id handshake and -scan.
#pragma once

namespace pst {

struct pluginpaths {
    const char* rulefile;
    const char* debugmarker;
    const char* statsfile;
    const char* compiledform;  // used only when it fits the rule file exactly
    // The resident scorer's socket, asked where it exists, and how long its
    // answer is waited for before the plugin scores alone.
    const char* scorersocket;
    int scorerwait;
};

// Runs one host command and returns the exit status. Everything the host reads
// goes to standard output.
int runplugin(int argc, char** argv, const pluginpaths& paths);

}  // namespace pst
