#!/usr/bin/env python3
"""Writes src/virtualfs/i18n/i18n_catalogue.inc: the message catalogue compiled into the program.

Fifteen dictionaries, one per language, each a JSON object with the same keys in the same
order, one member per line, indented by two spaces. Only the connection messages of the remote
download and upload jobs are ever shown (always in English); they carry real texts and
translations. Every other key gets a text made from its name, the same in every language.

Run from the repository root:  python3 tools/gen_i18n_catalogue.py
"""

import json
import pathlib
import sys

LANGUAGES = ["en", "ru", "pl", "cs", "sk", "de", "es", "uk", "it", "fr", "ro", "hu", "be", "bg", "sr"]

# (area, names): the key is "area.name", or the bare name when the area is empty.
GROUPS = [
    ('account', """
        cancel
"""),
    ('assoc', """
        open_failed
"""),
    ('common', """
        browse cancel ok
"""),
    ('common_forms', """
        absolute_path_placeholder add_service allow_modifications base_path_placeholder cancel
        custom_name_placeholder default_strategy delete delete_service_btn delete_service_text
        delete_service_title edit_service folder_nonempty_error ftp_server_details
        host_placeholder ignores_placeholder ignores_tooltip port_ftp_placeholder
        port_sftp_placeholder resource_name save select select_folder select_folder_dialog_title
        select_resource_type select_sync_folder service_active sftp_server_details strategy_none
        strategy_remote strategy_source strategy_twoway understand understand_error
        username_placeholder webdav_server_details webdav_subpath_placeholder
        webdav_url_placeholder
"""),
    ('conn_manager', """
        add_connection add_new_connection auth_password auth_ssh_key auth_type browse
        cancel_edit conn_name_placeholder connect_btn delete edit_btn edit_title export
        export_done_encrypted export_done_plain export_done_title export_empty export_failed
        export_password_body export_password_title host_ftp_placeholder host_placeholder
        host_sftp_placeholder import import_delete_reminder import_done_body import_done_title
        import_failed import_malformed import_password_body import_password_title
        import_wrong_password key_path_placeholder new_folder_title new_subfolder ok
        passphrase_placeholder password_placeholder port_placeholder protocol
        remote_path_placeholder rename rename_folder save_connection saved_connections search
        select_ssh_key select_tunnel_ssh_key title tunnel_auth_type tunnel_host_placeholder
        tunnel_key_path_placeholder tunnel_passphrase_placeholder tunnel_password_placeholder
        tunnel_port_placeholder tunnel_user_placeholder use_tunnel username_placeholder
        view_title webdav_url_placeholder
"""),
    ('connections', """
        download_complete download_error download_success_body upload_error
"""),
    ('drives', """
        not_mounted offline_suffix system_root unnamed_device user_home
"""),
    ('editor', """
        cancel external_failed failed_read new_file
"""),
    ('f_buttons', """
        f1 f10 f2 f3 f4 f4_new f5 f6 f7 f7_find f8 f9
"""),
    ('find', """
        cancel confirm_delete_body confirm_delete_title copy_path delete hdr_date hdr_location
        hdr_name hdr_size open_location query_placeholder search_btn starting_from
        status_completed status_completed_capped status_ready status_searching status_stopped
        stop_btn stopping_btn title
"""),
    ('fm', """
        action_copy action_move cancel cancelling_transfer copy_files_title copying_files from
        move_files_title moving_files no_selection no_selection_copy no_selection_move
        overall_progress_files overall_progress_start overall_progress_stats scale_status
        scanning_items starting_transfer to transfer_error transferring_file
"""),
    ('headless', """
        network_warning network_warning_address network_warning_title
"""),
    ('header', """
        web_access
"""),
    ('help', """
        action_editor_save action_expand_terminal action_filter_files action_find_files
        action_go_root_unix action_go_root_win action_manage_connections action_move_left
        action_move_right action_refresh action_select_left action_select_right
        action_toggle_video_fullscreen close default_title description error_loading key_alt_f7
        key_backspace key_f1 key_f10 key_f2 key_f3 key_f4 key_f5 key_f6 key_f7 key_f8 key_f9
        key_shift_f4 key_tab keyboard_shortcuts navigation navigation_text title
"""),
    ('hotkey', """
        editor_save expand_terminal filter_files find_files go_root_unix go_root_win
        manage_connections move_left move_right refresh select_left select_right
        toggle_video_fullscreen
"""),
    ('', """
        language_select local_discovery main_window_title restart_required settings_title
"""),
    ('player', """
        audio_title cancel_btn close_btn codecs_error_title codecs_installed_body
        codecs_installed_title copy_path_btn dir_prop_date dir_prop_directory dir_prop_name
        dir_prop_path dir_prop_type directory_properties_title error install_btn
        install_complete_body install_complete_title install_failed_body install_failed_title
        installing_codecs_body installing_codecs_title missing_codecs_body missing_codecs_title
        next no_audio_playing open_video_btn play_pause playback_finished playback_stopped
        playing_status previous read_error stop video_title volume
"""),
    ('resources', """
        clipboard filesystem ftp_storage os_services power_management process_manager registry
        remote_desktop sftp_storage shared_network sync_folder system_info terminal
        webdav_storage
"""),
    ('security', """
        clear clear_body clear_title empty_password keyring_failed master_placeholder mismatch
        new_placeholder repeat_placeholder secrets_erased set set_body set_title unlock
        unlock_body unlock_title wrong_password
"""),
    ('selector', """
        btn_connections btn_processes btn_registry btn_share_folder click_or_add_to_share
        connections_section discovered_filesystems_section enter_resource_name
        favorites_only_label link_connected link_connecting link_failed link_idle link_offline
        mount_details_unavailable_body mount_details_unavailable_title mount_failed_body
        mount_failed_title no_folders_shared not_authorized ok path_resolution_failed_body
        path_resolution_failed_title resource_placeholder select_folder_to_share
        selected_filesystem_unshared_body share_resource_name shared_folder_default shift_hint
        system_info title tooltip_add_connection tooltip_connections tooltip_processes
        tooltip_registry tooltip_share_not_shared tooltip_share_path_current
"""),
    ('server', """
        connecting offline online
"""),
    ('service_settings', """
        add_service allow_modifications cancel custom_name_placeholder delete_service_btn
        delete_service_text delete_service_title no_config_required resource_name save
        select_resource_type service_active
"""),
    ('session', """
        reconnecting
"""),
    ('settings', """
        api_endpoint assoc_add assoc_cmd_placeholder assoc_empty assoc_empty_hint
        assoc_ext_placeholder assoc_group assoc_group_desc assoc_pick_app assoc_remove bandwidth
        cat_about cat_applications cat_connections cat_editors cat_hotkeys cat_interface
        cat_logging cat_security cat_transfer check_update checking_update codecs_failed
        codecs_failed_body codecs_group codecs_group_desc codecs_install codecs_installed
        codecs_installing codecs_missing codecs_row conn_group timeouts_group connect_timeout
        desc_bandwidth desc_connect_timeout desc_device_name desc_drives_toolbar
        desc_editor_command desc_editor_type desc_fast_save desc_lang desc_log_file
        desc_log_level desc_log_max_size desc_log_open desc_log_target desc_master_password
        desc_new_tab_focus desc_open_action desc_request_timeout desc_save_passwords
        desc_shared_hidden_files desc_show_thumbnails desc_startup_password desc_theme
        desc_timeouts device_name drives_option_all drives_option_fav drives_toolbar
        editor_cmd_placeholder editor_command editor_external editor_internal editor_pick
        editor_type fast_save group_appearance group_panels hotkey_assign hotkey_cancel
        hotkey_press hotkey_reset list_row_size_compact list_row_size_desc list_row_size_normal
        list_row_size_tiny list_row_size_title log_file log_group log_group_desc log_level
        log_level_debug log_level_error log_level_info log_level_trace log_level_warn
        log_max_size log_open log_pick_file log_target log_target_both log_target_console
        log_target_file log_target_off logout_confirm_cancel logout_confirm_submit
        logout_confirm_text logout_confirm_title master_password network_graph new_tab_focus
        open_action open_action_system open_action_viewer open_target_active open_target_desc
        open_target_left open_target_opposite open_target_right open_target_title
        request_timeout restart_btn save_passwords security_group security_group_desc server
        server_advanced server_advanced_hint shared_hidden_files shift_hint show_thumbnails
        startup_password theme_dark theme_default theme_label theme_light version window_title
"""),
    ('shares', """
        files
"""),
    ('sidebar', """
        clear_history disconnect my_devices no_recent_activity recent_activity
        recent_connections unknown_os
"""),
    ('toolbar', """
        dashboard eject_failed_body eject_failed_title mount_failed_body mount_failed_title
        path_failed_title path_resolution_failed_body scroll_left scroll_right toggle_hidden
        unmount unmount_failed_body unmount_failed_title
"""),
    ('ui_event_loop', """
        critical_error_title download_complete_text download_complete_title install_update_btn
        md5_hash_label new_version_label not_now_btn ok_btn reconnecting_attempt
        status_connected update_available_title
"""),
    ('viewer', """
        fetching fetching_progress large_file large_file_body open_anyway
"""),
    ('window', """
        authenticating back_to_dashboard dismiss_btn gstreamer_missing_title
        gstreamer_restart_required install_dependencies_btn install_failed_dialog_text
        install_failed_dialog_title install_failed_title install_success_btn
        install_success_text install_success_title installing_btn installing_text ok_btn
        reset_btn retry_install_btn tooltip_back update_notification
"""),
    ('wizard', """
        back finish later manual_theme manual_theme_desc next panels_sub panels_title
        restart_note theme_auto welcome_sub welcome_title
"""),
]

# The texts the program looks up, in LANGUAGES order.
USED = {
    "connections.download_error": [
        "Download Error", "Ошибка скачивания", "Błąd pobierania", "Chyba stahování",
        "Chyba sťahovania", "Download-Fehler", "Error de descarga", "Помилка завантаження",
        "Errore di download", "Erreur de téléchargement", "Eroare la descărcare",
        "Letöltési hiba", "Памылка спампоўкі", "Грешка при изтегляне", "Грешка при преузимању",
    ],
    "connections.download_complete": [
        "Download Complete", "Скачивание завершено", "Pobieranie zakończone",
        "Stahování dokončeno", "Sťahovanie dokončené", "Download abgeschlossen",
        "Descarga completada", "Завантаження завершено", "Download completato",
        "Téléchargement terminé", "Descărcare finalizată", "Letöltés kész",
        "Спампоўка завершана", "Изтеглянето завърши", "Преузимање завршено",
    ],
    "connections.download_success_body": [
        "Successfully downloaded file to %{path}", "Файл успешно скачан в %{path}",
        "Pomyślnie pobrano plik do %{path}", "Soubor byl úspěšně stažen do %{path}",
        "Súbor bol úspešne stiahnutý do %{path}", "Datei erfolgreich nach %{path} heruntergeladen",
        "Archivo descargado correctamente en %{path}", "Файл успішно завантажено до %{path}",
        "File scaricato correttamente in %{path}", "Fichier téléchargé avec succès dans %{path}",
        "Fișierul a fost descărcat cu succes în %{path}", "A fájl sikeresen letöltve ide: %{path}",
        "Файл паспяхова спампаваны ў %{path}", "Файлът е изтеглен успешно в %{path}",
        "Датотека је успешно преузета у %{path}",
    ],
    "connections.upload_error": [
        "Upload Error", "Ошибка отправки", "Błąd wysyłania", "Chyba nahrávání",
        "Chyba nahrávania", "Upload-Fehler", "Error de subida", "Помилка вивантаження",
        "Errore di caricamento", "Erreur d'envoi", "Eroare la încărcare", "Feltöltési hiba",
        "Памылка запампоўкі", "Грешка при качване", "Грешка при отпремању",
    ],
}

DELIMITER = "catalogue"


def keys():
    out = []
    for area, names in GROUPS:
        for name in names.split():
            out.append(f"{area}.{name}" if area else name)
    return out


def text_from_name(key):
    words = key.rsplit(".", 1)[-1].replace("_", " ")
    return words[:1].upper() + words[1:]


def dictionary(index, all_keys):
    texts = {k: USED[k][index] if k in USED else text_from_name(k) for k in all_keys}
    return json.dumps(texts, ensure_ascii=False, indent=2)


def main():
    all_keys = keys()
    if len(all_keys) != 544 or len(set(all_keys)) != len(all_keys):
        sys.exit(f"expected 544 distinct keys, have {len(all_keys)}")
    if any(k not in all_keys or len(v) != len(LANGUAGES) for k, v in USED.items()):
        sys.exit("every used key needs a text per language")
    lines = [
        "// Generated by tools/gen_i18n_catalogue.py; edit that script, not this file.",
        "// Included once, by virtualfs/i18n/i18n.cpp.",
        "",
    ]
    for i, code in enumerate(LANGUAGES):
        text = dictionary(i, all_keys)
        if f"){DELIMITER}\"" in text:
            sys.exit("a text holds the raw-string delimiter")
        lines.append(f'constexpr std::string_view kDictionary_{code} = R"{DELIMITER}({text}){DELIMITER}";')
        lines.append("")
    lines.append("constexpr om_i18n::Dictionary kEmbedded[] = {")
    for code in LANGUAGES:
        lines.append(f'    {{"{code}", kDictionary_{code}}},')
    lines.append("};")
    target = pathlib.Path(__file__).resolve().parent.parent / "src/virtualfs/i18n/i18n_catalogue.inc"
    target.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
