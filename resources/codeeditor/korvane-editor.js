// The page's side of the script editor: the program calls the global functions
// below and hears of the editor through the "observe" message handler.
(function () {
    'use strict';

    function post (body) {
        try {
            window.webkit.messageHandlers.observe.postMessage (body);
        } catch (e) {
            // Not inside the program's web view.
        }
    }

    // Ctrl with a key that saves or closes documents (save, reload, quit, new,
    // open) reaches the page after every key typed before it, whose edits were
    // posted as they were made: posted now, it reaches the program after them.
    var documentKeys = ['s', 'r', 'q', 'n', 'o'];
    window.addEventListener ('keydown', function (event) {
        if (! event.ctrlKey || event.altKey || event.shiftKey || event.metaKey)
            return;
        var key = (event.key || '').toLowerCase ();
        if (documentKeys.indexOf (key) < 0)
            return;
        event.preventDefault ();
        event.stopPropagation ();
        post ({ name: 'editorDidPressCommandKey', key: key });
    }, true);

    var editor = null;
    var settingValue = false;
    var fontSize = 14;
    var minFontSize = 6, maxFontSize = 48;

    function withEditor (action) {
        return function () {
            if (editor !== null)
                return action.apply (null, arguments);
        };
    }

    // The whole text from the program. Its own echo is not a change the user
    // made, so it is not reported back.
    window.setEditorValue = withEditor (function (text) {
        var model = editor.getModel ();
        if (model.getValue (monaco.editor.EndOfLinePreference.LF) === text.replace (/\r\n?/g, '\n'))
            return;

        settingValue = true;
        try {
            if (model.getValueLength () === 0) {
                model.setValue (text);
            } else {
                // A reload from disk stays undoable.
                editor.pushUndoStop ();
                editor.executeEdits ('korvane', [{ range: model.getFullModelRange (), text: text, forceMoveMarkers: true }]);
                editor.pushUndoStop ();
            }
        } finally {
            settingValue = false;
        }
    });

    window.setModelLanguage = withEditor (function (language) {
        monaco.editor.setModelLanguage (editor.getModel (), language);
    });

    // For tests and tools: the text as the editor holds it, and the same text
    // posted as a change.
    window.getEditorValue = withEditor (function () { return editor.getValue (); });
    window.postEditorValue = withEditor (function () {
        post ({ name: 'editorDidChangeModelContent', value: editor.getValue () });
    });
    window.getModelLanguage = withEditor (function () { return editor.getModel ().getLanguageId (); });
    window.getFontSize = function () { return fontSize; };

    window.undo = withEditor (function () { editor.trigger ('korvane', 'undo', null); });
    window.redo = withEditor (function () { editor.trigger ('korvane', 'redo', null); });

    function setFontSize (size) {
        fontSize = Math.max (minFontSize, Math.min (maxFontSize, size));
        editor.updateOptions ({ fontSize: fontSize });
    }

    window.increaseFontSize = withEditor (function () { setFontSize (fontSize + 1); });
    window.decreaseFontSize = withEditor (function () { setFontSize (fontSize - 1); });

    function registerSoul () {
        monaco.languages.register ({ id: 'soul', extensions: ['.soul'], aliases: ['SOUL', 'soul'] });
        monaco.languages.setLanguageConfiguration ('soul', {
            comments: { lineComment: '//', blockComment: ['/*', '*/'] },
            brackets: [['{', '}'], ['[', ']'], ['(', ')']],
            autoClosingPairs: [
                { open: '{', close: '}' }, { open: '[', close: ']' }, { open: '(', close: ')' },
                { open: '"', close: '"', notIn: ['string'] }
            ]
        });
        monaco.languages.setMonarchTokensProvider ('soul', {
            keywords: [
                'processor', 'graph', 'namespace', 'connection', 'input', 'output', 'stream', 'value', 'event',
                'let', 'var', 'const', 'if', 'else', 'for', 'loop', 'while', 'do', 'break', 'continue', 'return',
                'struct', 'using', 'import', 'external', 'advance', 'true', 'false', 'void', 'bool', 'int', 'int32',
                'int64', 'float', 'float32', 'float64', 'complex', 'complex32', 'complex64', 'fixed', 'string',
                'wrap', 'clamp', 'static_assert'
            ],
            operators: ['=', '>', '<', '!', '~', '?', ':', '==', '<=', '>=', '!=', '&&', '||', '++', '--', '+', '-',
                        '*', '/', '&', '|', '^', '%', '<<', '>>', '->', '+=', '-=', '*=', '/='],
            symbols: /[=><!~?:&|+\-*\/\^%]+/,
            tokenizer: {
                root: [
                    [/[a-zA-Z_]\w*/, { cases: { '@keywords': 'keyword', '@default': 'identifier' } }],
                    { include: '@whitespace' },
                    [/[{}()\[\]]/, '@brackets'],
                    [/@symbols/, { cases: { '@operators': 'operator', '@default': '' } }],
                    [/\d*\.\d+([eE][\-+]?\d+)?f?/, 'number.float'],
                    [/0[xX][0-9a-fA-F_]+L?/, 'number.hex'],
                    [/\d[\d_]*(L|i64)?/, 'number'],
                    [/[;,.]/, 'delimiter'],
                    [/"([^"\\]|\\.)*$/, 'string.invalid'],
                    [/"/, 'string', '@string']
                ],
                whitespace: [
                    [/[ \t\r\n]+/, ''],
                    [/\/\*/, 'comment', '@comment'],
                    [/\/\/.*$/, 'comment']
                ],
                comment: [
                    [/[^\/*]+/, 'comment'],
                    [/\*\//, 'comment', '@pop'],
                    [/[\/*]/, 'comment']
                ],
                string: [
                    [/[^\\"]+/, 'string'],
                    [/\\./, 'string.escape'],
                    [/"/, 'string', '@pop']
                ]
            }
        });
    }

    // The editor's workers (the JavaScript language service among them) start
    // from a URL made of this path; a relative one cannot be resolved against a
    // file page's "null" origin, and their work would then run here, freezing the
    // page for seconds after each change of a long text.
    require.config ({ paths: { vs: location.href.replace (/[^/]*$/, '') + 'vs' } });
    // The script API's declarations (korvane.d.ts, which the build writes
    // into korvane-api.js): completion, signature help and hover for the
    // global korvane and the module "korvane". Diagnostics stay as they were.
    function addScriptApi () {
        if (typeof window.korvaneDeclarations !== 'string')
            return;
        monaco.languages.typescript.javascriptDefaults.addExtraLib (window.korvaneDeclarations, 'file:///korvane.d.ts');
    }

    require (['vs/editor/editor.main'], function () {
        registerSoul ();
        addScriptApi ();

        editor = monaco.editor.create (document.getElementById ('editor'), {
            value: '',
            language: 'javascript',
            theme: 'vs-dark',
            automaticLayout: true,
            fontFamily: '"Roboto Mono", "DejaVu Sans Mono", monospace',
            fontSize: fontSize,
            minimap: { enabled: false },
            // A blinking caret repaints the view twice a second, which costs an idle
            // editor several per cent of a core where WebKit draws in software.
            cursorBlinking: 'solid',
            scrollBeyondLastLine: false,
            // The program shows no menu of its own over the editor.
            contextmenu: false
        });

        editor.onDidChangeModelContent (function () {
            if (settingValue)
                return;
            post ({ name: 'editorDidChangeModelContent', value: editor.getValue () });
        });

        editor.onContextMenu (function () { post ({ name: 'onContextMenu' }); });

        // Escape leaves the editor only when nothing in it wants the key.
        editor.addCommand (monaco.KeyCode.Escape, function () { post ({ name: 'editorDidPressEscapeKey' }); },
            '!suggestWidgetVisible && !findWidgetVisible && !renameInputVisible && !parameterHintsVisible'
            + ' && !referenceSearchVisible && !inSnippetMode && !editorHasMultipleSelections');

        editor.focus ();
        post ({ name: 'editorDidLoad' });
    });
}) ();
