// TTvxScript: runs scripts that send text, wait for prompts, branch, show
// messages, start transfers and manage the port.
//
// PrepareScript reads ScriptFile and translates every line into a node
// (scriptparse.h); StartScript runs the nodes until one waits. Every wait is
// a trigger on the port: WAIT and WAITMULTI add data triggers and a timer,
// DELAY a timer, a transfer the protocol's end. The port's trigger event
// comes through the script's handler, which notes what fired and posts the
// script a message to go on, so the rest of the script runs from the message
// queue and the port's delivery is never held up by it.
//
// The script has a directory of its own: CHDIR changes it, and the names
// the script gives (CHDIR, DELETE, SET DIRECTORY, SET FILEMASK) are taken
// below it. It starts as the process's current directory, which the script
// never changes.
//
// Threads: main thread only. The port's and the protocol's events reach the
// script on the main thread through their components.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/TvComponent.h"
#include "components/TvPort.h"
#include "components/TvProtocol.h"
#include "components/TvTerm.h"
#include "components/scriptparse.h"
#include "platform/messages.h"

namespace tvx {

// A preparation error: "Bad statement at line: N".
class Eerror : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TTvxCustomScript;

using TScriptFinishEvent = std::function<void(TTvxCustomScript* Sender, int32_t Condition)>;
using TScriptCommandEvent =
    std::function<void(TTvxCustomScript* Sender, const TTvxScriptNode& Node, int32_t Condition)>;
using TScriptDisplayEvent = std::function<void(TTvxCustomScript* Sender, const std::string& Msg)>;

// Run states.
constexpr uint8_t srsReady = 1;
constexpr uint8_t srsWaiting = 2;
constexpr uint8_t srsFinished = 3;

constexpr uint8_t kDefaultRetryLimit = 3;
// The script's own message: go on after a wait (wParam = run number).
constexpr uint32_t kMsgScriptResume = platform::kUserMessageBase + 0x7E40;

class TTvxCustomScript : public TTvxComponent {
  public:
    explicit TTvxCustomScript(TTvxComponent* owner = nullptr);
    ~TTvxCustomScript() override;

    // ---- Partners ----
    TTvxCustomComPort* ComPort() const { return comPort_; }
    void SetComPort(TTvxCustomComPort* p);
    TTvxCustomProtocol* Protocol() const { return protocol_; }
    void SetProtocol(TTvxCustomProtocol* p);
    TTvxCustomTerminal* Terminal() const { return terminal_; }
    void SetTerminal(TTvxCustomTerminal* t);

    // ---- Properties ----
    uint16_t ErrLineNum() const { return errLineNum_; }
    const std::string& ErrDesc() const { return errDesc_; }
    // The code of the last error (a preparation error, or at run time the
    // code of the exception that ended the script, 0 when it had none).
    int32_t ErrCode() const { return errCode_; }
    // For an undefined label (ErrLineNum 0): the first line naming it.
    uint16_t ErrRefLine() const { return errRefLine_; }
    bool DisplayToTerminal = true;
    const std::string& ScriptFile() const { return scriptFile_; }
    // Saves lines changed in memory to the previous file first; loads the
    // new file when it exists.
    void SetScriptFile(const std::string& name);
    const std::vector<std::string>& ScriptCommands() const { return lines_; }
    void SetScriptCommands(std::vector<std::string> lines);

    // ---- Run-time state (read only) ----
    bool Running() const { return running_; }
    uint8_t RunState() const { return runState_; }
    int32_t Result() const { return result_; }
    // The result the last command left when the script ended (the end
    // itself makes Result SUCCESS): TIMEOUT or FAIL when the script ran out
    // right after a wait or transfer that did not succeed.
    int32_t LastResult() const { return lastResult_; }
    uint8_t RetryLimit() const { return retryLimit_; }
    const std::vector<TTvxScriptNode>& Nodes() const { return nodes_; }
    // The directory the script's names are taken in.
    const std::string& Directory() const { return directory_; }
    // A transfer the script started is running.
    bool TransferActive() const { return transferActive_; }

    // ---- Events ----
    TScriptFinishEvent OnScriptFinish;
    TScriptCommandEvent OnScriptCommandStart;
    TScriptCommandEvent OnScriptCommandFinish;
    TScriptDisplayEvent OnScriptDisplay;
    // What the script did to files (each file DELETE removed), for the log.
    TScriptDisplayEvent OnScriptLog;

    // ---- Methods ----
    // Reads ScriptFile and translates it; raises Eerror with ErrLineNum and
    // ErrDesc set. Nothing when ScriptFile is empty.
    void PrepareScript();
    void StartScript();
    // Finishes a running script with FAIL.
    void CancelScript();

  protected:
    void Loaded() override;
    void Notification(TTvxComponent* c, Operation op) override;

  private:
    void setError(int32_t code, uint16_t line, const std::string& text);
    void loadLines();
    void saveLines();
    void runLoop();
    void endOfScript();
    void runNode(const TTvxScriptNode& node);
    void doInitPort(const TTvxScriptNode& node);
    void doSet(const TTvxScriptNode& node);
    void doTransfer(const TTvxScriptNode& node);
    void doChDir(const TTvxScriptNode& node);
    void doDelete(const TTvxScriptNode& node);
    void doDisplay(const std::string& text);
    void waitFor(const std::vector<std::string>& strings, uint32_t ticks, bool pause);
    static std::vector<std::string> waitStrings(const TTvxScriptNode& node);
    TTvxCustomProtocol& protocol();
    TTvxCustomComPort& port();
    std::string localPath(const std::string& name) const;
    void removeTriggers();
    void onTrigger(uint16_t msg, uint16_t handle);
    void onTransferEnd(int32_t errorCode);
    void resume();
    void restoreTransfer();
    void finish(int32_t condition, bool raiseEvent = true);
    intptr_t handleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    TTvxCustomComPort* comPort_ = nullptr;
    TTvxCustomProtocol* protocol_ = nullptr;
    TTvxCustomTerminal* terminal_ = nullptr;
    uint16_t errLineNum_ = 0;
    std::string errDesc_;
    int32_t errCode_ = 0;
    uint16_t errRefLine_ = 0;
    std::string scriptFile_;
    std::vector<std::string> lines_;
    bool linesChanged_ = false;
    bool crlf_ = false;  // the file's lines end in CR LF

    std::vector<TTvxScriptNode> nodes_;
    size_t current_ = 0;
    size_t next_ = 0;
    uint8_t runState_ = 0;
    int32_t result_ = 0;
    int32_t lastResult_ = 0;
    uint16_t timerTrigger_ = 0;
    std::vector<uint16_t> dataTriggers_;
    uint8_t retryLimit_ = kDefaultRetryLimit;
    uint32_t timeouts_ = 0;
    bool pause_ = false;
    bool preArmed_ = false;  // the data triggers of the next WAIT are in
    bool running_ = false;
    bool inLoop_ = false;
    uint32_t runNumber_ = 0;  // tells a stale resume from the current run
    bool resumePosted_ = false;
    std::string directory_;

    // What the script changed and gives back when it finishes.
    TTriggerEvent prevTrigger_;
    bool triggerHooked_ = false;
    TProtocolFinishEvent prevFinish_;
    TProtocolNextFileEvent prevNextFile_;
    bool transferActive_ = false;
    bool transferHooked_ = false;
    bool terminalWasActive_ = false;
    bool initPortUsed_ = false;
    bool openBeforeInit_ = false;
    uint16_t comNumberBeforeInit_ = 0;
    int32_t baudBeforeInit_ = 0;
    bool ownPort_ = false;
    bool ownProtocol_ = false;
    platform::TargetHandle window_ = 0;
};

// The published face: nothing added.
class TTvxScript : public TTvxCustomScript {
  public:
    using TTvxCustomScript::TTvxCustomScript;
};

}  // namespace tvx
