#include "shell/application.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "data/backup.h"
#include "data/import/hq_importer.h"
#include "data/incoming.h"
#include "data/known_indexes.h"
#include "data/remote_dbf.h"
#include "data/srvdm.h"
#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "data/structure_check.h"
#include "dbf/aliaslist.h"
#include "dbf/dbfbuilder.h"
#include "platform/codepage.h"
#include "platform/configdir.h"
#include "platform/errors.h"
#include "platform/event_loop.h"
#include "platform/filenames.h"
#include "platform/foreign_open.h"
#include "platform/inifile.h"
#include "platform/version.h"
#include "print/srvprinter.h"
#include "server/crash_report.h"
#include "server/debug_config.h"
#include "server/metrics.h"
#include "server/net/socket.h"
#include "server/samba_status.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/data_path.h"
#include "shell/housekeeping.h"
#include "shell/journal_list.h"
#include "shell/journal_service.h"
#include "shell/maintenance.h"
#include "shell/reindex_all.h"
#include "shell/server_ini.h"
#include "shell/set_data_path.h"
#include "shell/single_instance.h"
#include "store/store_names.h"
#include "store/tdstore.h"
#include "store/ts_plu.h"

namespace kelvane {

namespace {

sigset_t ServerSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Waits for the server's signals and hands them to the main loop. Ends when woken with SIGUSR2
// after the loop has stopped.
class SignalThread {
 public:
  SignalThread(EventLoop& loop, std::function<void()> on_stop) {
    thread_ = std::thread([this, &loop, on_stop = std::move(on_stop)] {
      SetCurrentThreadName("Signal Thread");
      sigset_t set = ServerSignals();
      sigaddset(&set, SIGUSR2);
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2 && done_) return;
        if (sig == SIGINT || sig == SIGTERM) loop.Post(on_stop);
        if (sig == SIGUSR1) {
          loop.Post([] { CrashReport::Report("VCL", "Debug break by user"); });
        }
      }
    });
  }
  ~SignalThread() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void BlockServerSignals() {
  sigset_t set = ServerSignals();
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MakeDemoDataFolder(const std::string& dir) {
  std::filesystem::create_directories(dir);
  if (IsValidDataPath(dir)) return;
  DbfBuilder::Create(JoinPath(dir, "POSSETUP.DBF"), DbfKind::Clipper,
                     {DbfFieldDef{"ROOMCHGPTH", 'C', 30, 0}});
}

int RunServer(const ServerOptions& options) {
  StartSocketLibrary();
  std::string config_dir = ConfigDir(options.config_dir);
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);

  AliasPaths paths = ReadAliasPaths(config_dir, options.data_dir);
  // The table engine's aliases: the file's "Alias" section, with the folders chosen above (the
  // --data option, the debtors folder defaulting to the data folder) taking precedence.
  AliasList::Load(config_dir);
  AliasList::Set("POSPATH", paths.pos_path);
  AliasList::Set("DEBTORSPATH", paths.debtors_path);
  std::string data_path = paths.pos_path;
  if (options.create && !options.data_dir.empty())
    std::filesystem::create_directories(data_path, ec);
  // One server per data folder, whatever its configuration folder: checked before the folder is
  // touched (the interrupted-rebuild recovery below, start-up housekeeping).
  std::unique_ptr<SingleInstance> data_instance;
  if (!data_path.empty() && DirExists(data_path)) {
    data_instance = std::make_unique<SingleInstance>(data_path);
    if (!data_instance->Acquired()) {
      std::fprintf(stderr, "Kelvane Server is already running on the data folder %s (%s)\n",
                   data_path.c_str(), data_instance->Holder().c_str());
      return 1;
    }
  }
  try {  // a setup table's rebuild cut short in its swap is finished before anyone looks for it
    if (!data_path.empty()) RecoverInterruptedRebuild(JoinPath(data_path, "POSSETUP.DBF"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (options.create) {
    if (options.data_dir.empty()) {
      std::fprintf(stderr, "--create needs the new data folder: --data DIR\n");
      return 2;
    }
    std::filesystem::create_directories(data_path, ec);
    if (ec) {
      std::fprintf(stderr, "Cannot make %s: %s\n", data_path.c_str(), ec.message().c_str());
      return 1;
    }
  }
  if (!options.create && !IsValidDataPath(data_path)) {
    std::fprintf(stderr, "%s\n(no POSSETUP.DBF in \"%s\"; give the data folder with --data DIR)\n",
                 kNoDataPathQuestion, data_path.c_str());
    return 2;
  }

  SingleInstance instance(config_dir);
  if ((!options.create || options.serve) && !instance.Acquired()) {
    std::fprintf(stderr, "Kelvane Server is already running (%s)\n", instance.Holder().c_str());
    return 1;
  }

  TServerIni ini(JoinPath(data_path, "Server.Ini"));
  int oem = static_cast<int>(ini.ReadInteger("DB", "OemCodePage", 850));
  if (!CodePage::Init(oem)) {
    std::fprintf(stderr, "Unknown OEM code page %d; using %d\n", oem, CodePage::Oem());
  }

  StatusLog& log = StatusLog::Instance();
  log.SetEcho(options.foreground);
  log.SetVerboseQuery([&ini] { return ini.ReadBoolSetting(kVerboseLogging); });
  log.SetDataPath(data_path);
  // Text the tables' code page cannot hold comes back as another character: said once, so a shop
  // that writes such characters (the euro sign in 850) knows to choose another page (858).
  if (std::string lost = CodePage::UnstorableCharacters(); !lost.empty()) {
    WriteStatus("???", "OEM code page " + std::to_string(CodePage::Oem()) +
                           " cannot store these characters, which tables get as others: " +
                           lost + " (Server.Ini, [DB] OemCodePage; 858 holds the euro sign)");
  }
  SetResolveWarningHook([](const std::string& message) { WriteStatus("???", message); });
  CrashReport::SetFolder(ResolveName(data_path, "Debug"));
  CrashReport::InstallSignalHandlers();
  InstallStatusNetLog();

  tConfig config(JoinPath(config_dir, "ServerConfig.ini"));
  log.SetKeepDays(config.StatusLogDays());

  // Windows terminals on a Samba share hold their share modes in Samba only: before a table is
  // used alone (pack, zap, exclusive open, an index made anew) Samba is asked whether a client
  // has it open. On by default where smbstatus is installed. The settings come from
  // ServerConfig.ini in the configuration folder, never from the data folder's Server.Ini: the
  // data folder is the share, which the terminals' users may write, and these settings name a
  // program the server runs and files it reads, and can switch the check off.
  std::unique_ptr<SmbOpenFileCheck> smb_check;
  {
    for (const char* key : {"CheckOpenFiles", "SmbStatus", "SmbStatusSocket", "SmbConf",
                            "TimeoutMs", "AnswerMaxAgeMs"}) {
      if (!ini.ReadString("Samba", key, "").empty()) {
        WriteStatus("???", std::string("Server.Ini [Samba] ") + key +
                               " is ignored: the Samba settings are read from " +
                               config.FileName());
      }
    }
    IniFile samba;
    samba.Load(config.FileName());
    SmbOpenFileCheck::Options smb;
    smb.smbstatus = samba.ReadString("Samba", "SmbStatus", FindSmbStatus());
    // Not running as root, the answer comes from the socket of the smbstatus service (the
    // package's kelvane-smbstatus.socket), where there is one.
    std::error_code socket_ec;
    const bool have_socket = std::filesystem::is_socket(kSmbStatusSocket, socket_ec);
    smb.socket = samba.ReadString("Samba", "SmbStatusSocket",
                                  ::geteuid() != 0 && have_socket ? kSmbStatusSocket : "");
    smb.smb_conf = samba.ReadString("Samba", "SmbConf", "");
    smb.timeout_ms = static_cast<int>(samba.ReadInteger("Samba", "TimeoutMs", 5000));
    smb.max_age_ms = static_cast<int>(samba.ReadInteger("Samba", "AnswerMaxAgeMs", 2000));
    smb.log = [](const std::string& line) { WriteStatus("VCL", line); };
    const bool can_ask = !smb.smbstatus.empty() || !smb.socket.empty();
    if (samba.ReadBool("Samba", "CheckOpenFiles", can_ask) && can_ask) {
      WriteStatus("VCL", "Tables are used alone only when smbstatus (" +
                             (smb.socket.empty() ? smb.smbstatus : smb.socket) +
                             ") shows no SMB client with them open");
      smb_check = std::make_unique<SmbOpenFileCheck>(std::move(smb));
      SetForeignOpenCheck(
          [check = smb_check.get()](const std::string& path) { return check->Check(path); });
    }
  }
  struct ForeignOpenCheckRemoval {
    ~ForeignOpenCheckRemoval() { SetForeignOpenCheck(nullptr); }
  } foreign_open_check_removal;

  // The general data module. Its questions and messages belong to this (the main) thread.
  SetBackupOfferPending(true);
  TSrvDM::Hooks dm_hooks;
  // Message boxes of every part go to the operator console once it runs; until then to the
  // status log and standard error.
  TConsoleHooks console_hooks;
  const OperatorMessage message_box = [&console_hooks](const std::string& message,
                                                       const std::string& title) {
    if (console_hooks.message_box) {
      console_hooks.message_box(message, title);
    } else {
      LogOperatorMessage(message, title);
    }
  };
  dm_hooks.message_box = message_box;
  dm_hooks.check.progress = [](const std::string& text) { TRxTx::SendProgress(nullptr, text); };
  dm_hooks.check.backup_before_upgrade = ini.ReadInteger("DB", "BackupBeforeUpgrade", 0) == 1;
  dm_hooks.check.run_backup = [&config, data_path] {
    BackupRequest request;
    request.data_path = data_path;
    request.backup_path = config.BackupFolder(data_path);
    request.today = Now();
    BackupResult result = RunBackup(request);
    WriteStatus("VCL",
                result.ok ? "Backup written: " + result.archive : "Backup failed: " + result.error);
  };
  TSrvDM dm(std::move(dm_hooks));
  TDStore::Hooks store_hooks;
  store_hooks.message_box = message_box;
  TDStore store(dm, std::move(store_hooks));
  // A terminal's DBF APPEND to a store table (TRSUM, PLU__, PLUSA) keeps that table's index
  // files current, as the general tables' are.
  AddIndexSource("stores", [](std::string_view table) {
    std::vector<std::string> files;
    for (const IndexDefinition& d : TableIndexDefinitions(table)) files.push_back(d.file);
    return files;
  });
  struct IndexSourceRemoval {
    ~IndexSourceRemoval() { RemoveIndexSource("stores"); }
  } index_source_removal;
  TDStock stock(dm, TDStock::Hooks{message_box});

  if (options.create) {
    // Lines of the check and the reindex, as an operator watching the start would see them.
    TRxTx::SetProgressDisplay([](std::string_view text) {
      if (!text.empty() && text[0] != '+') std::printf("%.*s\n", int(text.size()), text.data());
    });
    try {
      CreateDataFolder(data_path, dm);
    } catch (const std::exception& e) {
      TRxTx::SetProgressDisplay(nullptr);
      std::fprintf(stderr, "Cannot make the data folder %s: %s\n", data_path.c_str(), e.what());
      log.Close();
      return 1;
    }
    TRxTx::SetProgressDisplay(nullptr);
    // A new shop's folder lets the terminals make their stores as they first ask for them; an
    // existing folder keeps the operator's choice.
    if (ini.ReadString("Stores", "CreateOnRequest", "").empty()) {
      ini.WriteBool("Stores", "CreateOnRequest", true);
    }
    std::printf("Data folder ready: %s\n", data_path.c_str());
    std::fflush(stdout);
    if (!options.serve) {
      log.Close();
      return 0;
    }
  }

  const NetSettings net =
      ReadNetSettings(ini, [](const std::string& message) { WriteStatus("VCL", message); });
  TfSrvMainSettings settings;
  settings.request_port = options.request_port >= 0 ? options.request_port : net.request_port;
  settings.broadcast_port =
      options.broadcast_port >= 0 ? options.broadcast_port : net.broadcast_port;
  settings.pool.worker.request_timeout_ms = net.request_timeout_ms;
  settings.pool.worker.send_timeout_ms = net.send_timeout_ms;
  settings.pool.worker.max_request_bytes = net.max_request_bytes;
  settings.pool.worker.max_broadcast_queue_bytes = net.max_broadcast_queue_bytes;
  settings.pool.max_workers = net.max_workers;
  settings.pool.max_broadcast_clients = net.max_broadcast_clients;
  settings.resolve_client_ip = ini.ReadBoolSetting(kResolveClientIP);

  EventLoop loop;
  loop.SetExceptionHandler([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      CrashReport::Report("VCL", e.what());
    } catch (...) {
      CrashReport::Report("VCL", "unknown exception");
    }
  });
  // From here on the settings are read from a snapshot the loop renews when the file changes:
  // the request path reads them without a system call or a lock shared with other workers.
  if (!ini.Watch(loop)) {
    WriteStatus("VCL", "No change notices for " + ini.FileName() +
                           "; settings are looked up in the file at each use");
  }
  struct SettingsWatchEnd {
    TServerIni& ini;
    ~SettingsWatchEnd() { ini.Unwatch(); }
  } settings_watch_end{ini};
  int status = 0;
  {
    auto main_window = std::make_unique<TfSrvMain>(loop, config, settings);
    TfSrvMain& window = *main_window;

    window.RegisterService("GLOBAL", [&dm](TRxTx& rx) { NetGlobal(rx, dm); });
    window.RegisterService("DBF", [&dm](TRxTx& rx) { NetDbf(rx, dm.GenericFolder()); });
    window.RegisterService("REINDEX",
                           [&](TRxTx& rx) { NetReindex(rx, window, dm, &store, &stock); });
    window.RegisterService("STOCK", [&stock](TRxTx& rx) { stock.Net_Stock(rx); });
    window.RegisterStoreServices(store);

    // The terminals' journals follow the connected-clients list; the daily backup its timer.
    TJournalList::Hooks journal_hooks;
    journal_hooks.resolve_name = [&window](const std::string& address) {
      return window.Resolver().ResolveName(address);
    };
    journal_hooks.beep = [&console_hooks] {
      if (console_hooks.beep) console_hooks.beep();
    };
    journal_hooks.play_sound = [&console_hooks](const std::string& wav) {
      if (console_hooks.play_sound) console_hooks.play_sound(wav);
    };
    journal_hooks.changed = [&console_hooks](std::string_view topic) {
      console_hooks.Changed(topic);
    };
    window.SetChangeHook(
        [&console_hooks](std::string_view topic) { console_hooks.Changed(topic); });
    TJournalList journals(data_path, ini, std::move(journal_hooks));
    window.SetClientEvents(
        {[&journals](int key, const std::string& address) { journals.Register(key, address); },
         [&journals](int key) { journals.Unregister(key); }});
    window.RegisterService("JOURNAL", [&](TRxTx& rx) { NetJournal(rx, loop, journals, ini); });
    // The store services read the DB settings at each use; their notices (a countdown item
    // running low) go to the clerk messages list on the main thread.
    store.hooks().db_setting = [&ini](std::string_view key) {
      return ini.ReadBool("DB", key, false);
    };
    // Off unless set: a data folder made by --create sets it (see there).
    store.hooks().create_on_request = [&ini] {
      return ini.ReadBool("Stores", "CreateOnRequest", false);
    };
    store.hooks().message_list = [&loop, &journals](const std::string& text) {
      loop.Post([&journals, text] { journals.AddClerkMessage(text); });
    };
    // The PLU update broadcaster: update tables merged, stock updates applied, terminals told.
    TS_PLU::Hooks plu_hooks;
    plu_hooks.broadcast = [&window](std::string_view line) { window.Broadcast(line); };
    plu_hooks.stock_update = [&stock](const std::string& number) {
      // A group is loaded for its update file only: a group without stock tables would
      // otherwise ask the operator about them once a second.
      const std::string group = StockGroupOf(number);
      // (Or one a failed try claimed and left for the next.)
      const std::string file = StockUpdateFile(group);
      if (!FileExistsCi(JoinPath(stock.DataPath(), file)) &&
          !FileExistsCi(JoinPath(stock.DataPath(), TIncomingFiles::kClaimPrefix + file))) {
        return;
      }
      TAStock* s = stock.PreloadStock(number);
      if (s == nullptr) throw EKVSServer("The stock of group " + group + " cannot be loaded");
      s->ApplyStockUpdate();
    };
    TS_PLU plu(loop, store, std::move(plu_hooks));
    // Head office's text files are imported first in each store's turn.
    plu.SetImportStep(
        [](TAStore& s, std::string* failure) { return RunHeadOfficeImports(s, failure); });
    TDailyBackup::Hooks backup_hooks{{}, {}, message_box, {}, {}};
    // What the start clears away, a server running for months clears once a day.
    backup_hooks.after_backup = [&ini, data_path] {
      DailyCleanUp(data_path, static_cast<int>(ini.ReadIntSetting(kJournalSavePeriod)), Now());
    };
    TDailyBackup daily_backup(loop, config, data_path, std::move(backup_hooks));
    if (options.daily_backup) daily_backup.Start();

    // Journal files older than the save period go before anything else is set up.
    {
      std::lock_guard path_lock(DataPathLock());
      MakeDataFolders(data_path);
      CleanJournalFiles(ResolveName(data_path, "Journals"),
                        static_cast<int>(ini.ReadIntSetting(kJournalSavePeriod)), Now());
    }
    // Setting the data path: folders, modules pointed at it, general tables checked and
    // upgraded, pre-load (each store, then its stock) and housekeeping.
    HousekeepingHooks housekeeping;
    housekeeping.pause_plu_timer = [&plu](bool pause) { plu.Pause(pause); };
    housekeeping.preload_stock = [&stock](const std::string& number) {
      stock.PreloadStock(number);
    };
    DataPathModules modules{window, dm, store, std::move(housekeeping), &stock};
    SetDataPath(modules, data_path, paths.debtors_path);
    WriteStatus("VCL", "Server Started: V" + ServerVersion());
    plu.Start();
    // The print-job window: the spool's start-up, its poller, and the PRINT service.
    TPrintSpool::Options spool_options;
    spool_options.data_path = data_path;
    spool_options.broadcast = [&window](std::string_view t) { window.Broadcast(t); };
    TfSrvPrinter printer(loop, std::move(spool_options));
    printer.SetRepaintHook([&console_hooks] { console_hooks.Changed("printers"); });
    printer.StartTimers();
    // Queued print jobs per printer for the metrics, sampled when they are rendered.
    ServerMetrics::Global().SetLiveSource("print", [&printer](LiveFigures& f) {
      for (const TPrinterInfo& p : printer.Spool().Printers()) {
        std::string name = p.file_prefix;
        if (!name.empty() && name.back() == '.') name.pop_back();
        f.print_jobs_queued.emplace_back(std::move(name), p.job_count);
      }
    });
    struct PrintSourceRemoval {
      ~PrintSourceRemoval() { ServerMetrics::Global().RemoveLiveSource("print"); }
    } print_source_removal;
    window.RegisterService("PRINT", [&printer](TRxTx& rx) { printer.Net_Print(rx); });

    auto close = [&] {
      if (window.ShuttingDown()) return;
      // Under systemd (Type=notify) the service manager learns that the stop has begun.
      ::sd_notify(0, "STOPPING=1");
      window.BeginShutdown();
      // Reindexes queued behind the running one do not begin; the running one ends at its next
      // table, so the workers end within the service manager's stop time.
      StopLongJobs();
      window.GoOffline();
      loop.Quit();
    };
    // The operator console changes the data path through this on the main thread; the program
    // then ends with exit status 0 and is started again by the operator.
    DataPathChangeContext data_path_change{modules, config_dir, data_path, message_box, close};
    SignalThread signals(loop, close);

    // The operator console: it shows these parts and acts on them until the loop has ended.
    TServerParts parts{loop,   window,           journals,      printer,   ini,        dm,    store,
                       &stock, data_path_change, console_hooks, data_path, config_dir, close, {}};
    // The status bar's PLU texts: the panel, then the update and last-update labels.
    parts.plu_status = [&plu] {
      const TPluStatus::Texts t = plu.Status().Get();
      std::string text;
      for (const std::string* part : {&t.panel, &t.update_label, &t.last_update}) {
        if (part->empty()) continue;
        if (!text.empty()) text += "   ";
        text += *part;
      }
      return text;
    };
    plu.Status().SetOnChange([&console_hooks] { console_hooks.Changed("status"); });
    std::unique_ptr<TConsoleHandle> console;
    if (options.console) {
      try {
        console = options.console(parts);
      } catch (const std::exception& e) {
        WriteStatus("VCL", e.what());
        std::fprintf(stderr, "%s\n", e.what());
      }
    }
    loop.Post([&] {
      // Terminals would be told "online" by a server that cannot keep what they send: a data
      // folder or a status log that refuses writes is a failed start.
      std::string cannot;
      if (!DataFolderWritable(data_path)) {
        cannot = "Cannot write the data folder " + data_path + ": " + std::strerror(errno);
      } else if (!log.Writable()) {  // "Server Started" and the lines before it were refused
        cannot = "Cannot write the status log in " + ResolveName(data_path, "Debug");
      }
      if (!cannot.empty()) {
        WriteStatus("VCL", cannot);
        std::fprintf(stderr, "%s\n", cannot.c_str());
        status = 1;
        close();
        return;
      }
      try {
        window.GoOnline();
      } catch (const std::exception& e) {
        WriteStatus("VCL", e.what());
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
        close();
        return;
      }
      std::string where = "pid " + std::to_string(::getpid()) + ", request port " +
                          std::to_string(window.RequestPort()) + ", broadcast port " +
                          std::to_string(window.BroadcastPort()) + ", data " + data_path;
      if (console) where += ", console " + console->Url();
      instance.Describe(where);
      if (data_instance) data_instance->Describe(where);
      // Both ports listen: a systemd unit of Type=notify counts as started from here on.
      ::sd_notify(0,
                  ("READY=1\nSTATUS=Online: request port " + std::to_string(window.RequestPort()) +
                   ", broadcast port " + std::to_string(window.BroadcastPort()))
                      .c_str());
      std::printf("Kelvane Server V%s online: request port %d, broadcast port %d, data %s\n",
                  ServerVersion().c_str(), window.RequestPort(), window.BroadcastPort(),
                  data_path.c_str());
      if (console) {
        std::printf("Console: %s\n", console->Url().c_str());
        std::printf(
            "Console password: the setup link printed at the first start, or\n"
            "  kelvane-server --config-dir %s --set-console-password\n",
            config_dir.c_str());
      }
      std::fflush(stdout);
    });
    loop.Run();
    console.reset();      // before the parts it shows
    main_window.reset();  // "Server Shutdown"; ports and workers end
  }
  config.Save();
  log.Close();
  return status;
}

}  // namespace kelvane
