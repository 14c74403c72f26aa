// Preview stub: lets the dashboard open in a plain browser, where no native bridge exists.
// Inside the application the bridge is already there and this file does nothing.
(function () {
  if (window.__HOST__) return;

  const languages = [
    ['id', 'Bahasa Indonesia'], ['ms', 'Bahasa Melayu'], ['bs', 'Bosanski'], ['ca', 'Català'],
    ['cs', 'Čeština'], ['da', 'Dansk'], ['de', 'Deutsch'], ['et', 'Eesti'], ['en', 'English'],
    ['es', 'Español'], ['fr', 'Français'], ['gl', 'Galego'], ['hr', 'Hrvatski'], ['is', 'Íslenska'],
    ['it', 'Italiano'], ['lv', 'Latviešu'], ['hu', 'Magyar'], ['nl', 'Nederlands'], ['no', 'Norsk'],
    ['pl', 'Polski'], ['pt', 'Português'], ['ro', 'Română'], ['sk', 'Slovenčina'], ['fi', 'Suomi'],
    ['sv', 'Svenska'], ['vi', 'Tiếng Việt'], ['tr', 'Türkçe'], ['el', 'Ελληνικά'], ['be', 'Беларуская'],
    ['bg', 'Български'], ['mk', 'Македонски'], ['ru', 'Русский'], ['uk', 'Українська'], ['kn', 'ಕನ್ನಡ'],
    ['ml', 'മലയാളം'], ['ja', '日本語'],
  ];

  const now = Date.now();
  const session = {
    email: 'preview@example.com',
    role: 'user',
    logged_in: true,
    banned: null,
    plan: 'free',
    source: null,
    planLabel: null,
  };

  const canned = {
    cmd_get_config: {
      api: { model: '', server_url: 'https://api.tavrine.invalid' },
      behavior: {
        activation_key: 'fn',
        input_device: null,
        language: 'en',
        mute_on_recording: false,
      },
      keyboard: { default_activation_key: 'fn', uses_altgr: false },
    },
    cmd_get_languages: languages,
    cmd_list_input_devices: ['Built-in Microphone', 'USB Headset', 'Webcam Microphone'],
    cmd_get_platform: 'macos',
    cmd_get_session_status: { state: 'authenticated', info: session },
    cmd_get_session_token: 'preview-token',
    cmd_get_activity_log: [
      {
        timestamp: now - 60 * 1000,
        level: 'info',
        message: 'Preview transcript: the quick brown fox jumps over the lazy dog.',
        latency: {
          total_ms: 1240, encode_ms: 35, api_ms: 1150, inject_ms: 55,
          model: 'auto', diagnostics: { stt_model: 'mai-transcribe-1.5', stt_latency_ms: 980 },
        },
      },
      { timestamp: now - 5 * 60 * 1000, level: 'info', message: '(empty)', latency: null },
      { timestamp: now - 12 * 60 * 1000, level: 'error', message: 'err:error.network', latency: null },
    ],
    cmd_get_dictionary: {
      entries: [
        { term: 'tavrine', enabled: true, source: 'manual' },
        { term: 'WebKitGTK', enabled: true, source: 'manual' },
        { term: 'PulseAudio', enabled: false, source: 'synced' },
      ],
    },
    cmd_get_usage: { total_requests: 42, total_audio_duration_ms: 754000 },
    cmd_check_microphone_detail: { status: 'not_granted', detail: null },
    cmd_check_accessibility: false,
    cmd_check_update: null,
    cmd_take_setup_completed_notice: false,
    cmd_get_autostart: false,
    cmd_get_default_language: 'en',
    cmd_get_onboarding_step: 0,
  };

  const writes = new Set([
    'cmd_add_dictionary_entry', 'cmd_remove_dictionary_entry', 'cmd_toggle_dictionary_entry',
    'cmd_save_activation_key', 'cmd_save_device', 'cmd_save_lang', 'cmd_save_mute',
    'cmd_save_stt_model', 'cmd_save_onboarding_config', 'cmd_save_onboarding_step',
    'cmd_save_pill_position', 'cmd_reset_pill_position', 'cmd_toggle_autostart',
    'cmd_clear_transcript_log', 'cmd_sync_dictionary_pull', 'cmd_login', 'cmd_logout',
    'cmd_delete_account', 'cmd_open_url', 'cmd_open_system_settings', 'cmd_open_dashboard',
    'cmd_open_dashboard_logs', 'cmd_start_mic_test', 'cmd_stop_mic_test',
    'cmd_start_mic_capture', 'cmd_stop_mic_capture', 'cmd_start_key_capture',
    'cmd_stop_key_capture', 'cmd_request_microphone', 'cmd_request_accessibility',
    'cmd_start_fn_trial', 'cmd_arm_auto_finish', 'cmd_disarm_auto_finish',
    'cmd_finish_onboarding', 'cmd_install_update', 'cmd_restart_app',
  ]);

  function clone(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  const resolved = () => Promise.resolve();
  const windowHandle = {
    startDragging: resolved,
    setSize: resolved,
    setFocus: resolved,
    center: resolved,
  };

  window.__HOST__ = {
    ipc: {
      invoke(cmd) {
        if (Object.prototype.hasOwnProperty.call(canned, cmd)) return Promise.resolve(clone(canned[cmd]));
        if (!writes.has(cmd)) console.warn(`[preview] no canned answer for ${cmd}`);
        return Promise.resolve(null);
      },
    },
    events: {
      listen() {
        return Promise.resolve(() => {});
      },
    },
    windowing: {
      getCurrentWindow() {
        return windowHandle;
      },
    },
    units: {
      LogicalSize: function LogicalSize(width, height) {
        this.width = width;
        this.height = height;
      },
    },
    about: {
      getVersion() {
        return Promise.resolve('0.0.0-preview');
      },
    },
  };

  console.info('[preview] host-mock active: no native side, canned data only');
})();
