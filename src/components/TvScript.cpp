/*
 * Runs the nodes translated from a script file as a state machine driven by the port and the
 * message queue. runLoop executes nodes back to back until one waits. The wait arms port triggers
 * or a protocol end handler, whose callbacks set Result and post a resume message; handleMessage
 * then continues the loop. runNumber_ is bumped on every start and finish, so a resume posted for
 * an earlier run is ignored. Partner events that were hooked, port settings changed by INITPORT
 * and any protocol the script created are all given back or deleted in finish, before
 * OnScriptFinish is raised.
 */
#include "components/TvScript.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/errors.h"
#include "engine/exceptions.h"
#include "engine/port.h"
#include "transfer/protocol.h"
#include "transfer/zmodem.h"

namespace tvx {

namespace {

// The DOS error numbers a script file's failures are reported with.
int32_t dosError(int err) {
    // ENOENT gives 2, ENOTDIR gives 3, and EACCES or EPERM gives 5. Any other positive errno
    // passes through unchanged, and zero or a negative value becomes 5, so a failure is never
    // reported as 0.
    switch (err) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EACCES:
        case EPERM:
            return 5;
        default:
            return err > 0 ? err : 5;
    }
}

std::string currentDirectory() {
    char buf[PATH_MAX];
    // When getcwd fails, for example on a path longer than PATH_MAX, "." is used so that localPath
    // still has a base to join names to.
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

}  // namespace

TTvxCustomScript::TTvxCustomScript(TTvxComponent* owner) : TTvxComponent(owner) {
    // The target receives the script's posted resume messages and hands each one to handleMessage.
    window_ = platform::createTarget(
        [this](uint32_t msg, uintptr_t w, intptr_t l) { return handleMessage(msg, w, l); });
    // Missing partners: the first of each kind on the owner.
    if (owner) {
        // Partners are taken from the owner at construction; Loaded searches again for any that
        // are still null.
        SetComPort(SearchComPort(owner));
        SetProtocol(SearchComponent<TTvxCustomProtocol>(owner));
        SetTerminal(SearchComponent<TTvxCustomTerminal>(owner));
    }
}

TTvxCustomScript::~TTvxCustomScript() {
    // The owner may be half gone: no events from here.
    try {
        // raiseEvent is false, so handlers and port settings are given back without
        // OnScriptFinish. Exceptions are swallowed because a destructor must not throw.
        if (running_) finish(kCondFail, false);
    } catch (...) {
    }
    try {
        if (linesChanged_ && !scriptFile_.empty()) saveLines();
    } catch (...) {
    }
    // The target is destroyed last, after finish has made any resume already posted stale.
    platform::destroyTarget(window_);
}

void TTvxCustomScript::Loaded() {
    TTvxComponent::Loaded();
    if (!comPort_) SetComPort(SearchComPort(Owner()));
    if (!protocol_) SetProtocol(SearchComponent<TTvxCustomProtocol>(Owner()));
    if (!terminal_) SetTerminal(SearchComponent<TTvxCustomTerminal>(Owner()));
    if (lines_.empty()) {
        try {
            // Preparation errors stay in ErrCode, ErrLineNum and ErrDesc instead of escaping from
            // loading.
            PrepareScript();
        } catch (...) {
        }
    }
}

void TTvxCustomScript::Notification(TTvxComponent* c, Operation op) {
    if (op != Operation::Remove) return;
    if (c == comPort_) {
        // The port went: nothing of it can be given back.
        comPort_ = nullptr;
        // These flags are cleared before finish, so it neither restores a handler on the removed
        // port nor removes its triggers; with comPort_ null, finish skips the port part entirely.
        triggerHooked_ = false;
        dataTriggers_.clear();
        timerTrigger_ = 0;
        ownPort_ = false;
        initPortUsed_ = false;
        if (running_) finish(kCondFail);
    }
    if (c == protocol_) {
        protocol_ = nullptr;
        transferHooked_ = false;
        transferActive_ = false;
        ownProtocol_ = false;
        // The run ends only while it waits, since a transfer may be what it waits on.
        // transferHooked_ is already false, so restoreTransfer will not write to the removed
        // protocol.
        if (running_ && runState_ == srsWaiting) finish(kCondFail);
    }
    if (c == terminal_) terminal_ = nullptr;
}

void TTvxCustomScript::SetComPort(TTvxCustomComPort* p) {
    if (p == comPort_) return;
    comPort_ = p;
    // FreeNotification has the partner reported to Notification when it is removed, which is where
    // the pointer gets cleared.
    if (p) FreeNotification(p);
}

void TTvxCustomScript::SetProtocol(TTvxCustomProtocol* p) {
    if (p == protocol_) return;
    protocol_ = p;
    if (p) FreeNotification(p);
}

void TTvxCustomScript::SetTerminal(TTvxCustomTerminal* t) {
    if (t == terminal_) return;
    terminal_ = t;
    if (t) FreeNotification(t);
}

// ---- The script file ----

void TTvxCustomScript::setError(int32_t code, uint16_t line, const std::string& text) {
    errCode_ = code;
    errLineNum_ = line;
    errDesc_ = text;
    // errRefLine_ is always reset here; PrepareScript sets it afterwards for an undefined label.
    errRefLine_ = 0;
}

void TTvxCustomScript::loadLines() {
    std::ifstream in(scriptFile_, std::ios::binary);
    if (!in) {
        // errno is read at once, before setError or the string building can change it.
        const int code = dosError(errno);
        setError(code, 0, scriptErrorText(code));
        throw Eerror("Bad statement at line: 0");
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // splitScriptLines also reports whether the file uses CR LF, so saveLines writes the same line
    // endings back.
    lines_ = splitScriptLines(ss.str(), &crlf_);
    linesChanged_ = false;
}

void TTvxCustomScript::saveLines() {
    // An empty list is never written, so clearing the lines in memory cannot truncate the file to
    // nothing. Every line written, the last included, gets a terminator.
    if (lines_.empty()) return;
    std::ofstream out(scriptFile_, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines_) out << l << (crlf_ ? "\r\n" : "\n");
    linesChanged_ = false;
}

void TTvxCustomScript::SetScriptFile(const std::string& name) {
    // Names compare exactly: another case is another file here.
    if (name == scriptFile_) return;
    // Unsaved edits go to the old name before the name changes.
    if (linesChanged_ && !scriptFile_.empty()) saveLines();
    scriptFile_ = name;
    linesChanged_ = false;
    struct stat st {};
    // Only an existing regular file is loaded. For an empty name, a missing file or a directory,
    // lines_ keeps its current contents and linesChanged_ stays false.
    if (!name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            loadLines();
        } catch (const Eerror&) {
            // The error stays in ErrCode and ErrDesc; no exception leaves SetScriptFile.
            lines_.clear();
        }
    }
}

void TTvxCustomScript::SetScriptCommands(std::vector<std::string> lines) {
    lines_ = std::move(lines);
    // The new lines are written to ScriptFile by PrepareScript, SetScriptFile or the destructor.
    linesChanged_ = true;
}

void TTvxCustomScript::PrepareScript() {
    // With no file name, nodes_ is left as it was and nothing is thrown.
    if (scriptFile_.empty()) return;
    // The running script's nodes stay as they are.
    if (running_) {
        setError(0, 0, "A script is running");
        throw Eerror("Bad statement at line: 0");
    }
    // Lines changed in memory go to their file rather than being lost.
    if (linesChanged_) saveLines();
    // Cleared first, so a failed load or translation leaves no nodes behind.
    nodes_.clear();
    loadLines();
    ScriptTranslation t = translateScript(lines_);
    if (t.error) {
        setError(t.error, t.errorLine, scriptErrorText(t.error));
        // This must come after setError, which zeroes errRefLine_.
        errRefLine_ = t.referenceLine;
        throw Eerror("Bad statement at line: " + std::to_string(t.errorLine));
    }
    nodes_ = std::move(t.nodes);
}

// ---- Running ----

void TTvxCustomScript::StartScript() {
    if (running_) return;
    // When PrepareScript throws, running_ is still false and nothing has been hooked. With an
    // empty ScriptFile, nodes_ stays empty and the script ends at once.
    if (nodes_.empty()) PrepareScript();
    running_ = true;
    // Bumping the run number makes any resume posted by an earlier run stale.
    ++runNumber_;
    resumePosted_ = false;
    timeouts_ = 0;
    current_ = 0;
    timerTrigger_ = 0;
    dataTriggers_.clear();
    pause_ = false;
    initPortUsed_ = false;
    runState_ = srsReady;
    directory_ = currentDirectory();
    errCode_ = 0;
    errLineNum_ = 0;
    errDesc_.clear();
    errRefLine_ = 0;
    // Until this run ends, LastResult keeps the previous run's final result.
    lastResult_ = result_;
    if (!comPort_) {
        // The port is owned by this component. The terminal is given it only when it has no port
        // of its own.
        SetComPort(new TTvxComPort(this));
        ownPort_ = true;
        if (terminal_ && !terminal_->ComPort()) terminal_->SetComPort(comPort_);
    }
    // The handler goes in before anything can wait on a trigger.
    prevTrigger_ = comPort_->OnTrigger;
    comPort_->OnTrigger = [self = this](TTvxCustomComPort* cp, uint16_t msg, uint16_t handle,
                                        uint16_t data) {
        // The script may give the port its old handler back from inside the
        // chain: only the local copy is used once the previous one has run.
        TTvxCustomScript* s = self;
        // The handler is copied because calling it may make the script restore or replace
        // prevTrigger_.
        TTriggerEvent prev = s->prevTrigger_;
        if (prev) prev(cp, msg, handle, data);
        s->onTrigger(msg, handle);
    };
    triggerHooked_ = true;
    if (nodes_.empty()) {
        // A script with no nodes ends at once with SUCCESS and OnScriptFinish(0).
        endOfScript();
        finish(0);
        return;
    }
    runLoop();
}

void TTvxCustomScript::CancelScript() {
    finish(kCondFail);
}

void TTvxCustomScript::runLoop() {
    // inLoop_ keeps a command or event that serves the message queue from starting a second loop;
    // handleMessage reposts its resume instead.
    if (inLoop_) return;
    inLoop_ = true;
    const uint32_t run = runNumber_;
    bool failed = false;
    // live() turns false once finish runs (running_ cleared, run number bumped) or once a new
    // StartScript begins, so nothing of a dead run continues.
    auto live = [&] { return running_ && run == runNumber_; };
    // Commands run back to back until one waits (srsWaiting), a resume has been posted, or the end
    // sets srsFinished.
    while (live() && runState_ == srsReady && !resumePosted_) {
        // A copy, so the node given to OnScriptCommandFinish does not depend on nodes_ staying as
        // it is.
        const TTvxScriptNode node = nodes_[current_];
        try {
            runNode(node);
        } catch (const std::exception& e) {
            if (!live()) break;
            // The error code comes from the exception type; any other std::exception reports
            // kCondFail.
            if (auto* te = dynamic_cast<const ETvxException*>(&e))
                errCode_ = te->ErrorCode;
            else if (auto* io = dynamic_cast<const EInOutError*>(&e))
                errCode_ = io->ErrorCode;
            else
                errCode_ = kCondFail;
            errLineNum_ = node.Line;
            errDesc_ = e.what();
            errRefLine_ = 0;
            result_ = kCondFail;
            lastResult_ = kCondFail;
            // Both results become FAIL and the state srsFinished; finish is called after the loop
            // with kCondFail.
            runState_ = srsFinished;
            failed = true;
            break;
        }
        // A handler, or a command that served the message queue, may have
        // ended the script.
        if (!live()) break;
        if (OnScriptCommandFinish) OnScriptCommandFinish(this, node, result_);
        if (!live()) break;
        // next_ was set by runNode: current_ + 1, or a jump target for GOTO or a matching IF.
        current_ = next_;
        // A last command that waits ends the script once it is over.
        if (current_ >= nodes_.size() && runState_ == srsReady && !resumePosted_) endOfScript();
    }
    inLoop_ = false;
    // finish runs only while this run is still live, with FAIL when a command threw.
    if (live() && runState_ == srsFinished) finish(failed ? kCondFail : 0);
}

void TTvxCustomScript::endOfScript() {
    // The last command's result is kept in LastResult before the end itself sets SUCCESS.
    lastResult_ = result_;
    result_ = kCondSuccess;
    runState_ = srsFinished;
}

void TTvxCustomScript::runNode(const TTvxScriptNode& node) {
    if (OnScriptCommandStart) OnScriptCommandStart(this, node, result_);
    next_ = current_ + 1;
    // Every command starts as ready; only a command that waits switches the state to srsWaiting.
    runState_ = srsReady;
    switch (node.Command) {
        case scLabel:
            break;
        case scInitPort:
            doInitPort(node);
            break;
        case scDonePort:
            port().SetOpen(false);
            break;
        case scSend: {
            // A WAIT right after a SEND watches from before the text goes
            // out: a quick host's answer cannot slip in between.
            const size_t after = current_ + 1;
            // Triggers are armed early only when none are armed yet and the next node is a WAIT or
            // WAITMULTI.
            if (after < nodes_.size() && dataTriggers_.empty() &&
                (nodes_[after].Command == scWait || nodes_[after].Command == scWaitMulti)) {
                try {
                    // The next node's strings are armed now; preArmed_ tells waitFor not to add
                    // them a second time.
                    for (const auto& s : waitStrings(nodes_[after]))
                        dataTriggers_.push_back(port().AddDataTrigger(s, true));
                } catch (...) {
                    // A failure part way through removes the triggers already added.
                    removeTriggers();
                    throw;
                }
                preArmed_ = true;
            }
            // Empty text sends nothing, but any early triggers stay armed.
            if (!node.Text.empty()) port().PutString(node.Text);
            break;
        }
        case scWait:
        case scWaitMulti:
            waitFor(waitStrings(node), node.Number, false);
            break;
        case scIf:
            // Target is used as a node index; the jump happens only when Result equals the node's
            // condition.
            if (result_ == node.Condition) next_ = static_cast<size_t>(node.Target);
            break;
        case scDisplay:
            doDisplay(node.Text);
            break;
        case scGoto:
            next_ = static_cast<size_t>(node.Target);
            break;
        case scSendBreak:
            port().SendBreak(static_cast<int32_t>(node.Number), true);
            break;
        case scDelay:
            // DELAY has no data triggers; pause set to true means the timer's end is not counted
            // as a timeout.
            waitFor({}, node.Number, true);
            break;
        case scSet:
            doSet(node);
            break;
        case scUpload:
        case scDownload:
            doTransfer(node);
            break;
        case scChDir:
            doChDir(node);
            break;
        case scDelete:
            doDelete(node);
            break;
    }
}

TTvxCustomComPort& TTvxCustomScript::port() {
    if (!comPort_) throw EPortNotAssigned(ecPortNotAssigned);
    return *comPort_;
}

TTvxCustomProtocol& TTvxCustomScript::protocol() {
    if (!protocol_) {
        // Created on first use and owned by the script; finish deletes it.
        SetProtocol(new TTvxProtocol(this));
        ownProtocol_ = true;
        protocol_->SetComPort(comPort_);
    }
    return *protocol_;
}

std::string TTvxCustomScript::localPath(const std::string& name) const {
    // Absolute and empty names pass through unchanged. With directory_ "/home/u" and name "dl" the
    // result is "/home/u/dl"; for "/" the join avoids "//".
    if (name.empty() || name[0] == '/') return name;
    if (directory_.empty()) return name;
    return directory_ == "/" ? "/" + name : directory_ + "/" + name;
}

void TTvxCustomScript::doInitPort(const TTvxScriptNode& node) {
    TTvxCustomComPort& p = port();
    // Only the first INITPORT of a run records the port's state, so finish restores what it was
    // before that first one.
    if (!initPortUsed_) {
        initPortUsed_ = true;
        openBeforeInit_ = p.Open();
        comNumberBeforeInit_ = p.ComNumber();
        baudBeforeInit_ = p.Baud();
    }
    p.SetComNumber(node.Port);
    p.SetBaud(static_cast<int32_t>(node.Number));
    p.SetOpen(true);
}

void TTvxCustomScript::doDisplay(const std::string& text) {
    if (DisplayToTerminal && terminal_) {
        terminal_->WriteString(text);
        terminal_->FlushDisplay();
    }
    if (OnScriptDisplay) OnScriptDisplay(this, text);
}

void TTvxCustomScript::doSet(const TTvxScriptNode& node) {
    if (node.Option == ssRetry) {
        // Only the low 8 bits are kept: 300 becomes 44. A limit of 0 makes the first timeout FAIL,
        // because timeouts_ >= 0 always holds. RETRY is the only option that does not create a
        // protocol.
        retryLimit_ = static_cast<uint8_t>(node.Number & 0xFF);
        return;
    }
    TTvxCustomProtocol& p = protocol();
    switch (node.Option) {
        case ssDirectory:
            // The directory and the mask are taken below the script's directory; the file name is
            // passed through as given.
            p.SetDestinationDirectory(localPath(node.Text));
            break;
        case ssFileMask:
            p.SetFileMask(localPath(node.Text));
            break;
        case ssFileName:
            p.SetFileName(node.Text);
            break;
        case ssWriteFail:
            p.SetWriteFailAction(wfWriteFail);
            break;
        case ssWriteRename:
            p.SetWriteFailAction(wfWriteRename);
            break;
        case ssWriteAnyway:
            p.SetWriteFailAction(wfWriteAnyway);
            break;
        case ssZWriteClobber:
            p.SetZmodemFileOption(zfoWriteClobber);
            break;
        case ssZWriteProtect:
            p.SetZmodemFileOption(zfoWriteProtect);
            break;
        case ssZWriteNewer:
            p.SetZmodemFileOption(zfoWriteNewer);
            break;
        case ssZSkipNoFile:
            // Any nonzero number turns skipping on.
            p.SetZmodemSkipNoFile(node.Number != 0);
            break;
    }
}

void TTvxCustomScript::doTransfer(const TTvxScriptNode& node) {
    TTvxCustomProtocol& p = protocol();
    if (!p.ComPort()) p.SetComPort(comPort_);
    // The node's number is cast straight to the protocol type.
    p.SetProtocolType(static_cast<TProtocolType>(node.Number));
    // The protocol's handlers are saved here and given back by restoreTransfer when the script
    // goes on or finishes.
    prevFinish_ = p.OnProtocolFinish;
    p.OnProtocolFinish = [self = this](TTvxCustomProtocol*, int32_t code) {
        self->onTransferEnd(code);
    };
    // The files sent are those of the protocol's mask, not a list another
    // user of the protocol keeps.
    prevNextFile_ = p.OnProtocolNextFile;
    p.OnProtocolNextFile = nullptr;
    transferHooked_ = true;
    // The terminal is switched off during the transfer; its earlier state is put back when the
    // transfer ends.
    terminalWasActive_ = terminal_ && terminal_->Active();
    if (terminal_) terminal_->SetActive(false);
    transferActive_ = true;
    // The script waits until OnProtocolFinish reaches onTransferEnd, which posts the resume.
    runState_ = srsWaiting;
    try {
        if (node.Command == scUpload)
            p.StartTransmit();
        else
            p.StartReceive();
    } catch (...) {
        transferActive_ = false;
        // When the transfer cannot start, the handlers and the terminal are given back and the
        // exception goes on to runLoop, which ends the script with its code.
        restoreTransfer();
        throw;
    }
}

void TTvxCustomScript::doChDir(const TTvxScriptNode& node) {
    const std::string path = localPath(node.Text);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // errno is saved before the string is built and mapped to the script's error numbers.
        throw EInOutError(dosError(err), "Cannot change to directory " + path);
    }
    if (!S_ISDIR(st.st_mode)) throw EInOutError(3, "Not a directory: " + path);
    char buf[PATH_MAX];
    // The canonical path is stored when realpath works, otherwise the joined path. Only directory_
    // changes, never the process's own directory.
    directory_ = ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

void TTvxCustomScript::doDelete(const TTvxScriptNode& node) {
    // Only the script's directory is listed. The mask is matched against bare entry names and is
    // not run through localPath.
    DIR* d = ::opendir(directory_.c_str());
    if (!d) throw EInOutError(dosError(errno), "Cannot read directory " + directory_);
    std::vector<std::string> victims;
    while (dirent* e = ::readdir(d)) {
        if (!matchMask(node.Text.c_str(), e->d_name)) continue;
        const std::string full = localPath(e->d_name);
        struct stat st {};
        // Plain files only: never a directory, a link or a device.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        victims.push_back(full);
    }
    ::closedir(d);
    // Deletion follows sorted order. The first unlink that fails throws, leaving later files in
    // place; files deleted before it have already been logged.
    std::sort(victims.begin(), victims.end());
    for (const auto& v : victims) {
        if (::unlink(v.c_str()) != 0) {
            const int err = errno;
            throw EInOutError(dosError(err), "Cannot delete " + v);
        }
        if (OnScriptLog) OnScriptLog(this, "Script deleted " + v);
    }
}

std::vector<std::string> TTvxCustomScript::waitStrings(const TTvxScriptNode& node) {
    // WAITMULTI splits on '|'. For example, "login:|Username:" gives two strings, and "a||b" gives
    // "a", "" and "b". The index plus one becomes Result, so the second string firing makes Result
    // 2.
    if (node.Command != scWaitMulti) return {node.Text};
    std::vector<std::string> strings;
    size_t start = 0;
    for (;;) {
        const size_t bar = node.Text.find('|', start);
        strings.push_back(
            node.Text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return strings;
}

void TTvxCustomScript::waitFor(const std::vector<std::string>& strings, uint32_t ticks,
                               bool pause) {
    TTvxCustomComPort& p = port();
    try {
        // Armed already by the SEND before (or none for a pause).
        if (!preArmed_)
            for (const auto& s : strings) dataTriggers_.push_back(p.AddDataTrigger(s, true));
        // Cleared whether or not the strings were armed early, so it never carries over to a later
        // WAIT.
        preArmed_ = false;
        timerTrigger_ = p.AddTimerTrigger();
        p.SetTimerTrigger(timerTrigger_, static_cast<int32_t>(std::min<uint32_t>(ticks, INT32_MAX)),
                          true);
    } catch (...) {
        removeTriggers();
        throw;
    }
    // The wait state is set only once every trigger is in.
    pause_ = pause;
    runState_ = srsWaiting;
}

void TTvxCustomScript::removeTriggers() {
    // With no port, the handles are simply forgotten.
    if (comPort_) {
        for (uint16_t h : dataTriggers_) comPort_->RemoveTrigger(h);
        if (timerTrigger_) comPort_->RemoveTrigger(timerTrigger_);
    }
    dataTriggers_.clear();
    timerTrigger_ = 0;
    preArmed_ = false;
}

void TTvxCustomScript::onTrigger(uint16_t msg, uint16_t handle) {
    // Once a resume is posted, further triggers are ignored, so when data and the timer fire
    // together only the first counts.
    if (!running_ || runState_ != srsWaiting || resumePosted_) return;
    // The handle != 0 test keeps a zero handle from matching an unset timerTrigger_.
    if (msg == kMsgTriggerTimer && handle != 0 && handle == timerTrigger_) {
        removeTriggers();
        if (pause_) {
            pause_ = false;
        } else {
            ++timeouts_;
            // Timeouts count across WAITs until data matches. With a limit of 3, the first two
            // give TIMEOUT and the third gives FAIL.
            result_ = timeouts_ >= retryLimit_ ? kCondFail : kCondTimeout;
        }
        resume();
    } else if (msg == kMsgTriggerData) {
        const auto it = std::find(dataTriggers_.begin(), dataTriggers_.end(), handle);
        // A data trigger that is not one of the script's belongs to another user of the port and
        // is ignored.
        if (it == dataTriggers_.end()) return;
        result_ = static_cast<int32_t>(it - dataTriggers_.begin()) + 1;
        removeTriggers();
        // A match resets the timeout count.
        timeouts_ = 0;
        resume();
    }
}

void TTvxCustomScript::onTransferEnd(int32_t errorCode) {
    // Runs inside the protocol's own call of its end handler: the handlers
    // are given back once the script goes on, not from here.
    if (prevFinish_) {
        // The previous handler is chained first, through a local copy.
        TProtocolFinishEvent prev = prevFinish_;
        prev(protocol_, errorCode);
    }
    // The transfer has already ended for the script (finish, or a failed start), so only the
    // chained call happens.
    if (!transferActive_) return;
    transferActive_ = false;
    if (terminal_) terminal_->SetActive(terminalWasActive_);
    // After the script has finished, the terminal is still restored, but no result is set.
    if (!running_) return;
    result_ = errorCode == 0 ? kCondSuccess : kCondFail;
    if (errorCode != 0) {
        errCode_ = errorCode;
        errLineNum_ = current_ < nodes_.size() ? nodes_[current_].Line : 0;
        errDesc_ = errorMessage(errorCode);
    }
    resume();
}

void TTvxCustomScript::restoreTransfer() {
    if (!transferHooked_) return;
    transferHooked_ = false;
    if (protocol_) {
        protocol_->OnProtocolFinish = prevFinish_;
        protocol_->OnProtocolNextFile = prevNextFile_;
    }
    prevFinish_ = nullptr;
    prevNextFile_ = nullptr;
    if (terminal_) terminal_->SetActive(terminalWasActive_);
}

void TTvxCustomScript::resume() {
    // resumePosted_ stops further triggers from setting Result before the message is handled.
    resumePosted_ = true;
    platform::postMessage(window_, kMsgScriptResume, runNumber_, 0);
}

intptr_t TTvxCustomScript::handleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (msg != kMsgScriptResume) return 0;
    // The message is dropped when the script is not running, when it belongs to an earlier run, or
    // when finish has cleared the flag.
    if (!running_ || wParam != runNumber_ || !resumePosted_) return 0;
    if (inLoop_) {
        // A command that serves the queue is still running: later.
        platform::postMessage(window_, msg, wParam, lParam);
        return 0;
    }
    resumePosted_ = false;
    // The protocol's handlers are given back here because onTransferEnd runs inside the protocol's
    // own call of its handler.
    if (!transferActive_) restoreTransfer();
    runState_ = srsReady;
    // The script had run out right after a wait or transfer, so it ends here.
    if (current_ >= nodes_.size()) {
        endOfScript();
        finish(0);
        return 0;
    }
    runLoop();
    return 0;
}

void TTvxCustomScript::finish(int32_t condition, bool raiseEvent) {
    // A second call does nothing.
    if (!running_) return;
    running_ = false;
    // The run number is bumped before anything is given back, so handlers and resumes reached
    // during the cleanup see the run as dead.
    ++runNumber_;  // a resume already posted is stale now
    resumePosted_ = false;
    runState_ = srsFinished;
    removeTriggers();
    pause_ = false;
    if (transferActive_) {
        // A transfer the script started ends with it.
        transferActive_ = false;
        // The pointer is kept because restoreTransfer comes first: any end event that the cancel
        // raises goes to the previous handler, not to onTransferEnd.
        TTvxCustomProtocol* p = protocol_;
        restoreTransfer();
        if (p && p->InProgress()) p->CancelProtocol();
    } else {
        restoreTransfer();
    }
    if (ownProtocol_ && protocol_) {
        TTvxCustomProtocol* p = protocol_;
        // protocol_ is cleared before the delete, so no member points at the freed object.
        protocol_ = nullptr;
        ownProtocol_ = false;
        delete p;
    }
    if (comPort_) {
        if (initPortUsed_) {
            initPortUsed_ = false;
            // The port goes back to what it was before INITPORT.
            try {
                // The port is closed only when it was closed before INITPORT; the COM number and
                // baud are always restored. Errors are swallowed so the handler and OnScriptFinish
                // still follow.
                if (!openBeforeInit_) comPort_->SetOpen(false);
                comPort_->SetComNumber(comNumberBeforeInit_);
                comPort_->SetBaud(baudBeforeInit_);
            } catch (...) {
            }
        }
        if (triggerHooked_) {
            comPort_->OnTrigger = prevTrigger_;
            triggerHooked_ = false;
        }
    }
    prevTrigger_ = nullptr;
    // Raised last, once everything has been given back: 0 for a normal end, kCondFail for a cancel
    // or an error.
    if (raiseEvent && OnScriptFinish) OnScriptFinish(this, condition);
}

}  // namespace tvx
